/*
 * Decodes the text parts of an HTTP request and fills in the simulator's answers. Query reads take
 * one path: queryValue calls queryPairs, ParseForm splits the raw query and decodes both halves,
 * and Lookup takes the first match. Nothing is cached, so each read parses the query again. The
 * Response methods set status, body and content type together, so a later call replaces what an
 * earlier one put there.
 */
#include "http.hpp"

#include "text/text.hpp"

namespace vesksim {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace


std::string PercentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Both digits must lie inside the text, so a trailing "%4" stays as it is, and so does "%zz".
    // "%2B" yields a real "+", because the jump past the digits also skips the blank rule below.
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusAsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned so that bytes above 127 give a table index from 0 to 15: byte 0xE9 becomes
  // "%E9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Pairs ParseForm(std::string_view s) {
  Pairs out;
  while (!s.empty()) {
    const std::size_t amp = s.find('&');
    const std::string_view part = s.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the last part would be parsed forever.
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (part.empty()) continue;
    // Split before decoding, so an encoded "%26" or "%3D" stays data. Only the first "="
    // separates: "a=b=c" gives "a" and "b=c".
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(PercentDecode(part, true), "");
    } else {
      out.emplace_back(PercentDecode(part.substr(0, eq), true), PercentDecode(part.substr(eq + 1), true));
    }
  }
  return out;
}

std::optional<std::string> Lookup(const Pairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return std::nullopt;
}

bool GlobMatch(std::string_view p, std::string_view t) {
  // Iterative matcher with one backtrack point: enough for "*" and "?".
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi, ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the rest of the pattern is tried
      // again: for "a*c" against "abcc", mark goes 1, 2, 3 until the "c" fits the end.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

const std::string* Request::header(std::string_view name) const {
  // Only the asked name is lowered, since the stored names already are. The result points into
  // headers and lasts only while that list is unchanged.
  const std::string lower = vesktext::Lower(name);
  for (const auto& [k, v] : headers) {
    if (k == lower) return &v;
  }
  return nullptr;
}

Pairs Request::queryPairs() const { return ParseForm(query); }

std::optional<std::string> Request::queryValue(std::string_view name) const { return Lookup(queryPairs(), name); }

std::string Request::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

void Response::json(int statusCode, const veskjson::Value& v) {
  status = statusCode;
  contentType = "application/json";
  body = veskjson::Write(v);
}

void Response::html(int statusCode, std::string page) {
  status = statusCode;
  contentType = "text/html; charset=utf-8";
  body = std::move(page);
}

void Response::empty(int statusCode) {
  status = statusCode;
  body.clear();
  contentType.clear();
}

void Response::redirect(std::string location) {
  status = 302;
  body.clear();
  contentType.clear();
  headers.emplace_back("Location", std::move(location));
}

}  // namespace vesksim
