// The compiled form of an expression. Internal to the jmespath library.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jmespath/jmespath.hpp"

namespace jmespath {

struct Function;

enum class NodeType : uint8_t {
  Current,           // @, and the implicit right side of a projection
  Field,             // name
  Chain,             // children applied in turn: a.b, a | b, a[0]
  Index,             // [index]
  Slice,             // [start:stop:step]
  Projection,        // children: left, right (applied to each element of left)
  ValueProjection,   // children: left, right (applied to each member value of left)
  FilterProjection,  // children: left, right, condition
  Flatten,           // children: operand
  Literal,           // literal
  Or,                // children: left, right
  And,               // children: left, right
  Not,               // children: operand
  Compare,           // children: left, right; op
  MultiList,         // children: one per element
  MultiHash,         // children: one per key in keys
  Call,              // children: the arguments; function
  Expref,            // children: the referenced expression
};

enum class CompareOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

// Nesting depth allowed in an expression: deeper input is a syntax error, so
// neither the parser, the evaluator nor the destructor can exhaust the stack.
inline constexpr int kMaxNesting = 256;

struct Expression::Node {
  NodeType type = NodeType::Current;
  CompareOp op = CompareOp::Eq;
  int depth = 1;  // 1 + the deepest child
  std::string name;
  veskjson::Value literal;
  int64_t index = 0;
  std::optional<int64_t> start, stop, step;
  const Function* function = nullptr;
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<Node>> children;
  // Projection, FilterProjection, Expref: fields the per-element expression reads
  // directly from each element (see ForEachAhead); unused slots are null.
  std::array<const Node*, 4> leads{};
  // Field: where the name was found last time. Objects in one list mostly share
  // their keys, so this usually saves the binary search. Relaxed atomic: a stale
  // hint from another thread only costs the search.
  mutable std::atomic<uint32_t> hint{0};

  const Node& child(std::size_t i) const { return *children[i]; }
};

using Node = Expression::Node;
using NodePtr = std::unique_ptr<Node>;

}  // namespace jmespath
