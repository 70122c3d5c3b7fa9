// A JMESPath evaluator over veskjson values: expressions are compiled once and
// evaluated any number of times.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace jmespath {

// The error kinds of the published compliance suite.
enum class ErrorKind { Syntax, InvalidType, InvalidValue, InvalidArity, UnknownFunction };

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
  // Throws Error for evaluation failures (InvalidType, InvalidValue, ...). Reads
  // data without copying it; only the result is built. Safe to call from several
  // threads at once.
  veskjson::Value Search(const veskjson::Value& data) const;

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
