// Tokens of a JMESPath expression. Internal to the jmespath library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jmespath/jmespath.hpp"

namespace jmespath {

enum class Tok {
  Eof,
  UnquotedId,
  QuotedId,
  Number,
  Literal,  // backtick JSON literal or raw 'string'
  Dot,
  Star,
  Flatten,  // []
  Filter,   // [?
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  LParen,
  RParen,
  Comma,
  Colon,
  Pipe,
  Or,
  And,
  Not,
  Expref,
  Current,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
};

struct Token {
  Tok type = Tok::Eof;
  std::size_t pos = 0;  // byte offset in the expression
  std::size_t len = 0;  // bytes of source text
  std::string text;     // identifier name
  int64_t number = 0;
  veskjson::Value literal;
};

// Hands out the tokens of an expression one at a time, so a hostile expression
// is refused after its first bad token without lexing the rest.
class Lexer {
 public:
  explicit Lexer(std::string_view expression) : s_(expression) {}
  // The next token; Eof at the end, and again on every later call.
  // Throws Error(Syntax) naming the position of a bad character.
  Token next();

 private:
  void scan(Token& t);
  bool peekIs(char c) const { return i_ + 1 < s_.size() && s_[i_ + 1] == c; }
  void take(Token& t, Tok type, std::size_t n) {
    t.type = type;
    i_ += n;
  }
  void number(Token& t);
  std::string_view delimited(char delim, const char* what);
  void quoted(Token& t);
  void raw(Token& t);
  void literal(Token& t);

  std::string_view s_;
  std::size_t i_ = 0;
};

// The syntax error every stage reports: "syntax error at position N: what".
[[noreturn]] void ThrowSyntax(std::size_t pos, const std::string& what);

}  // namespace jmespath
