// Hand-written lexer: one pass over the bytes, no backtracking beyond one character.
#include "jmespath/lexer.hpp"

#include <limits>

#include "text/text.hpp"

namespace jmespath {

void ThrowSyntax(std::size_t pos, const std::string& what) {
  throw Error(ErrorKind::Syntax, "syntax error at position " + std::to_string(pos) + ": " + what);
}

namespace {

bool isIdStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdChar(char c) { return isIdStart(c) || isDigit(c); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The whole UTF-8 sequence starting at i, so a message shows the character and not one byte of it.
std::string_view charAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return s.substr(i, n);
}

}  // namespace

Token Lexer::next() {
  while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  Token t;
  t.pos = i_;
  if (i_ < s_.size()) {
    scan(t);
    t.len = i_ - t.pos;
  }
  return t;
}

void Lexer::scan(Token& t) {
  const char c = s_[i_];
  if (isIdStart(c)) {
    const std::size_t start = i_;
    while (i_ < s_.size() && isIdChar(s_[i_])) ++i_;
    t.type = Tok::UnquotedId;
    t.text = std::string(s_.substr(start, i_ - start));
    return;
  }
  if (isDigit(c) || (c == '-' && i_ + 1 < s_.size() && isDigit(s_[i_ + 1]))) {
    number(t);
    return;
  }
  switch (c) {
    case '"': quoted(t); return;
    case '\'': raw(t); return;
    case '`': literal(t); return;
    case '.': take(t, Tok::Dot, 1); return;
    case '*': take(t, Tok::Star, 1); return;
    case ']': take(t, Tok::RBracket, 1); return;
    case '{': take(t, Tok::LBrace, 1); return;
    case '}': take(t, Tok::RBrace, 1); return;
    case '(': take(t, Tok::LParen, 1); return;
    case ')': take(t, Tok::RParen, 1); return;
    case ',': take(t, Tok::Comma, 1); return;
    case ':': take(t, Tok::Colon, 1); return;
    case '@': take(t, Tok::Current, 1); return;
    case '[':
      if (peekIs('?')) return take(t, Tok::Filter, 2);
      if (peekIs(']')) return take(t, Tok::Flatten, 2);
      return take(t, Tok::LBracket, 1);
    case '|': return peekIs('|') ? take(t, Tok::Or, 2) : take(t, Tok::Pipe, 1);
    case '&': return peekIs('&') ? take(t, Tok::And, 2) : take(t, Tok::Expref, 1);
    case '!': return peekIs('=') ? take(t, Tok::Ne, 2) : take(t, Tok::Not, 1);
    case '<': return peekIs('=') ? take(t, Tok::Le, 2) : take(t, Tok::Lt, 1);
    case '>': return peekIs('=') ? take(t, Tok::Ge, 2) : take(t, Tok::Gt, 1);
    case '=':
      if (peekIs('=')) return take(t, Tok::Eq, 2);
      ThrowSyntax(i_, "unexpected character '=' (did you mean '=='?)");
    default:
      ThrowSyntax(i_, "unexpected character '" + std::string(charAt(s_, i_)) + "'");
  }
}

void Lexer::number(Token& t) {
  const bool negative = s_[i_] == '-';
  if (negative) ++i_;
  // Saturate instead of overflowing: an index that large is out of range either way.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 10 - 10;
  int64_t v = 0;
  while (i_ < s_.size() && isDigit(s_[i_])) {
    if (v < kMax) v = v * 10 + (s_[i_] - '0');
    ++i_;
  }
  t.type = Tok::Number;
  t.number = negative ? -v : v;
}

// Scans to the closing delimiter, stepping over any backslash pair; returns the body.
std::string_view Lexer::delimited(char delim, const char* what) {
  const std::size_t start = i_++;
  while (i_ < s_.size() && s_[i_] != delim) {
    if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
    ++i_;
  }
  if (i_ >= s_.size()) ThrowSyntax(start, std::string("unterminated ") + what);
  ++i_;
  return s_.substr(start + 1, i_ - start - 2);
}

void Lexer::quoted(Token& t) {
  const std::size_t start = i_;
  delimited('"', "quoted identifier");
  try {
    t.text = veskjson::Parse(s_.substr(start, i_ - start)).asString();
  } catch (const veskjson::ParseError&) {
    ThrowSyntax(start, "invalid quoted identifier " + std::string(s_.substr(start, i_ - start)));
  }
  t.type = Tok::QuotedId;
}

// Raw strings take everything verbatim except an escaped quote.
void Lexer::raw(Token& t) {
  std::string_view body = delimited('\'', "raw string");
  std::string out;
  out.reserve(body.size());
  for (std::size_t k = 0; k < body.size(); ++k) {
    if (body[k] == '\\' && k + 1 < body.size() && body[k + 1] == '\'') ++k;
    out += body[k];
  }
  t.type = Tok::Literal;
  t.literal = veskjson::Value(std::move(out));
}

void Lexer::literal(Token& t) {
  const std::size_t start = i_;
  std::string_view body = delimited('`', "literal");
  std::string json;
  json.reserve(body.size());
  for (std::size_t k = 0; k < body.size(); ++k) {
    if (body[k] == '\\' && k + 1 < body.size() && body[k + 1] == '`') ++k;
    json += body[k];
  }
  // JSON's white space only: a vertical tab or form feed stays, and the text is no JSON.
  json = std::string(vesktext::Trim(json, " \t\r\n"));
  if (json.empty()) ThrowSyntax(start, "empty literal");
  t.type = Tok::Literal;
  try {
    t.literal = veskjson::Parse(json);
    return;
  } catch (const veskjson::ParseError& e) {
    // The legacy form: a bare text between backticks is a string. Broken arrays,
    // objects and strings stay errors rather than turning into text.
    if (json[0] != '[' && json[0] != '{' && json[0] != '"') {
      try {
        t.literal = veskjson::Parse("\"" + json + "\"");
        return;
      } catch (const veskjson::ParseError&) {
      }
    }
    ThrowSyntax(start, std::string("invalid JSON literal: ") + e.what());
  }
}

}  // namespace jmespath
