/*
 * Maps status codes to reason phrases and converts text to and from its escaped form in URLs. The
 * two escapers share one set of unreserved characters and one percent encoder, and differ in how
 * they treat a space and the characters a path segment may keep. EncodeQuery sorts the fields and
 * passes names and values through QueryEscape, which QueryUnescape reverses. The functions keep no
 * state between calls.
 */
#include "veskapi/http.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace veskapi {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Writes one byte as "%" and two uppercase hex digits: '/' is 0x2F, so the high half gives '2',
// the low half 'F', and the result is "%2F". The unsigned parameter keeps both indexes within 0 to
// 15 for bytes of 0x80 and above.
void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

// The returned view points at a string literal, so it stays valid for the life of the program.
std::string_view StatusText(int64_t code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Escaping goes byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" gives
  // "%C3%A9".
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Example: "a/b c" becomes "a%2Fb%20c", so a slash inside a name cannot split the segment in two.
std::string PathEscape(std::string_view s) {
  // "." and ".." are path syntax, not names: sent bare, a client or a proxy on the way
  // removes them and the request lands on another resource.
  if (s == "." || s == "..") return s.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case ':': case '@': case '&': case '=': case '+': case '$':
        out += static_cast<char>(c);
        // Continues the for loop, not the switch, so a kept character skips the encoding step
        // below.
        continue;
      default:
        break;
    }
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the input. With fewer than two characters after "%", hi and lo
      // become -1 without reading past the end, and "%4" throws with that text quoted.
      int hi = i + 2 < s.size() ? vesktext::HexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? vesktext::HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        throw std::invalid_argument("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment moves past the "%".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string EncodeQuery(QueryParams params) {
  // Sorts the by-value copy, leaving the caller's list alone. Equal names keep their given order:
  // b=2, a=1, b=1 is written as "a=1&b=2&b=1".
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    // An empty output marks the first field reliably, because even an empty name and value write
    // "=".
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace veskapi
