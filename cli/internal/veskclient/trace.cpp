#include "veskclient/trace.hpp"

#include <mutex>
#include <ostream>

#include "json/value.hpp"
#include "sys/duration.hpp"
#include "text/text.hpp"

namespace veskclient {

namespace {

std::mutex gMu;
std::ostream* gOut = nullptr;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A URL that carries a password in its user information (postgresql://app:pw@host/db).
bool passwordInURL(std::string_view v) {
  const std::size_t scheme = v.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string_view authority = v.substr(scheme + 3, v.find('/', scheme + 3) - (scheme + 3));
  const std::size_t at = authority.rfind('@');
  return at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos;
}

// Texts that are secrets whatever member holds them: private keys, kubeconfigs,
// presigned links, bearer tokens, signed JWTs and URLs with a password.
bool secretLooking(std::string_view v) {
  if (passwordInURL(v)) return true;
  const std::string l = vesktext::Lower(v);
  return contains(l, "private key") || contains(l, "client-key-data") || contains(l, "kind: config") ||
         contains(l, "x-amz-signature") || contains(l, "x-amz-credential") || contains(l, "signature=") ||
         contains(l, "bearer ") || (v.starts_with("eyJ") && v.find('.') != std::string_view::npos);
}

void redactValue(veskjson::Value& v) {
  if (v.isString()) {
    if (secretLooking(v.asString())) v = std::string(kRedacted);
  } else if (v.isArray()) {
    for (veskjson::Value& e : v.asArray()) redactValue(e);
  } else if (v.isObject()) {
    for (auto& member : v.asObject()) {
      if (SensitiveName(member.first) && !member.second.isNull()) {
        member.second = std::string(kRedacted);
      } else {
        redactValue(member.second);
      }
    }
  }
}

// "a=1&b=2" with the values of sensitive names redacted; the text as it was otherwise.
std::string redactPairs(std::string_view pairs) {
  std::string out;
  while (true) {
    const std::size_t amp = pairs.find('&');
    const std::string_view part = pairs.substr(0, amp);
    const std::size_t eq = part.find('=');
    const std::string_view name = part.substr(0, eq);
    if (eq != std::string_view::npos && (SensitiveName(name) || vesktext::Lower(name).starts_with("x-amz-"))) {
      out.append(name).append("=").append(kRedacted);
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) return out;
    out += '&';
    pairs.remove_prefix(amp + 1);
  }
}

// Control characters never reach the terminal as they are.
std::string printable(std::string_view s) {
  std::string out;
  for (const char& ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += vesktext::Hex(std::string_view(&ch, 1));
    } else {
      out += ch;
    }
  }
  return out;
}

std::string headerValue(std::string_view name, std::string_view value) {
  const std::string n = vesktext::Lower(name);
  if (n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "set-cookie" ||
      SensitiveName(n) || secretLooking(value)) {
    return std::string(kRedacted);
  }
  if (n == "location") return RedactURL(value);
  return printable(value);
}

void writeHeaders(std::ostream& out, const veskhttp::Headers& headers) {
  for (const auto& [name, value] : headers) {
    out << "vesk: http:   " << printable(name) << ": " << headerValue(name, value) << "\n";
  }
}

// What stands for a body that is not shown.
std::string described(std::size_t size, std::string_view contentType, const char* why) {
  return "(" + std::to_string(size) + " bytes" + (contentType.empty() ? "" : " of " + printable(contentType)) + why +
         ", not shown)";
}

void writeBody(std::ostream& out, std::string_view body, std::string_view contentType, bool secret = false) {
  if (body.empty()) return;
  // Redaction by member names and by the look of texts cannot know every shape a
  // secret comes in (a payload that happens to be JSON, a base64 kubeconfig): an
  // answer that is a secret by purpose is never shown at all.
  std::string shown = secret ? described(body.size(), contentType, ", a secret") : RedactBody(body, contentType);
  if (shown.size() > kTraceBodyBytes) {
    shown = shown.substr(0, kTraceBodyBytes) + "… (" + std::to_string(shown.size()) + " bytes in all)";
  }
  out << "vesk: http:   body: " << printable(shown) << "\n";
}

std::string contentTypeOf(const veskhttp::Headers& headers) {
  const std::string* t = veskhttp::FindHeader(headers, "Content-Type");
  return t ? *t : std::string();
}

}  // namespace

void TraceHTTP(std::ostream* out) {
  std::lock_guard lock(gMu);
  gOut = out;
}

bool Tracing() {
  std::lock_guard lock(gMu);
  return gOut != nullptr;
}

bool SensitiveName(std::string_view name) {
  const std::string n = vesktext::Lower(name);
  // What kind of token, and where to get one, are no secrets.
  for (std::string_view harmless : {"_type", "_endpoint", "_uri", "_url"}) {
    if (n.size() > harmless.size() && n.compare(n.size() - harmless.size(), harmless.size(), harmless) == 0) {
      return false;
    }
  }
  static constexpr std::string_view kParts[] = {"token",   "secret",    "password",   "passwd",  "private_key", "privatekey",
                                                "api_key", "apikey",    "kubeconfig", "payload", "signature",
                                                "credential_data", "session_key", "assertion"};
  for (std::string_view p : kParts) {
    if (contains(n, p)) return true;
  }
  return n == "code" || n == "pat" || n == "code_verifier" || n == "device_code" || n == "key" || n == "sig";
}

std::string RedactURL(std::string_view url) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return printable(url);
  const std::size_t hash = url.find('#', q);
  std::string out(url.substr(0, q + 1));
  out += redactPairs(url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1));
  if (hash != std::string_view::npos) out += url.substr(hash);
  return printable(out);
}

std::string RedactBody(std::string_view body, std::string_view contentType) {
  const std::string type = vesktext::Lower(contentType);
  if (contains(type, "x-www-form-urlencoded")) return redactPairs(body);
  try {
    veskjson::Value v = veskjson::Parse(body);
    redactValue(v);
    return veskjson::Write(v);
  } catch (const veskjson::ParseError&) {
  }
  return described(body.size(), contentType, "");
}

void TraceRequest(std::string_view method, std::string_view url, const veskhttp::Headers& headers,
                  const std::string* body) {
  std::lock_guard lock(gMu);
  if (!gOut) return;
  std::ostream& out = *gOut;
  out << "vesk: http: > " << printable(method) << " " << RedactURL(url) << "\n";
  writeHeaders(out, headers);
  if (body) writeBody(out, *body, contentTypeOf(headers));
  out.flush();
}

void TraceResponse(const veskhttp::HTTPResponse& response, std::chrono::nanoseconds took, bool secretAnswer) {
  std::lock_guard lock(gMu);
  if (!gOut) return;
  std::ostream& out = *gOut;
  out << "vesk: http: < " << printable(response.status.empty() ? std::to_string(response.statusCode) : response.status)
      << " (" << vesksys::FormatDuration(took) << ")" << (response.truncated ? " body cut at the size limit" : "")
      << "\n";
  writeHeaders(out, response.headers);
  writeBody(out, response.body, contentTypeOf(response.headers), secretAnswer);
  out.flush();
}

void TraceFailure(std::string_view what, std::chrono::nanoseconds took) {
  std::lock_guard lock(gMu);
  if (!gOut) return;
  // The transport's failures read `Get "<url>": why`: the URL is redacted like any other.
  std::string text(what);
  const std::size_t open = text.find('"');
  const std::size_t close = open == std::string::npos ? open : text.find('"', open + 1);
  if (close != std::string::npos) {
    text = text.substr(0, open + 1) + RedactURL(text.substr(open + 1, close - open - 1)) + text.substr(close);
  }
  *gOut << "vesk: http: < failed after " << vesksys::FormatDuration(took) << ": " << printable(text) << "\n";
  gOut->flush();
}

}  // namespace veskclient
