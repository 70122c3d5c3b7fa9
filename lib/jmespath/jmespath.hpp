// A JMESPath evaluator over veskjson values: expressions are compiled once and
// evaluated any number of times.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace jmespath {

// The error kinds of the published compliance suite, and TooLarge: an evaluation
// that would build more than its budget.
enum class ErrorKind { Syntax, InvalidType, InvalidValue, InvalidArity, UnknownFunction, TooLarge };

// What one evaluation may build (arrays, objects, texts and the copy of the result,
// as estimated in bytes) and compare (the pairs of values an equality visits, texts by
// their length) before it ends with Error(TooLarge): this much, or eight times the
// searched document's own size when that is more. Far above what a real query over a
// real answer needs; a short query that doubles its result at every step reaches it
// in a fraction of a second instead of taking all memory or time.
inline constexpr std::size_t kDefaultBudget = std::size_t{256} << 20;

// Compile or evaluation failure; what() is a message a user can act on (for
// syntax errors it names the position).
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

class Expression {
 public:
  // Throws Error (kind Syntax, UnknownFunction or InvalidArity when detectable at compile time).
  static Expression Compile(std::string_view expression);
  // Throws Error for evaluation failures (InvalidType, InvalidValue, ..., TooLarge
  // past the budget). Reads data without copying it; only the result is built. Safe
  // to call from several threads at once.
  veskjson::Value Search(const veskjson::Value& data, std::size_t budget = kDefaultBudget) const;

  Expression(Expression&&) noexcept;
  Expression& operator=(Expression&&) noexcept;
  ~Expression();

  struct Node;

 private:
  Expression() = default;
  std::unique_ptr<Node> root_;
};

// Compile and evaluate in one call.
veskjson::Value Search(std::string_view expression, const veskjson::Value& data);

}  // namespace jmespath
