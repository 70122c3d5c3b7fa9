/*
 * Turns failed calls into Error values with a status, a code to branch on and a message. sdkError
 * tries parseErrorBody on the body first and falls back to the exception's text; both take the
 * code from CodeForStatus when the body names none.
 */
#include <utility>

#include "text/text.hpp"
#include "veskapi/client.hpp"
#include "veskclient/veskclient.hpp"

namespace veskclient {

namespace {

// Texts of the "msg" members of the elements that are objects carrying a text "msg".
std::string joinDetailMessages(const veskjson::Array& detail) {
  std::string out;
  // A flag rather than out.empty(), so an empty first text still gets its separator: "" and "a"
  // give "; a".
  bool first = true;
  for (const auto& item : detail) {
    const Value* msg = item.get("msg");
    if (!msg || !msg->isString()) continue;
    if (!first) out += "; ";
    out += msg->asString();
    first = false;
  }
  return out;
}

}  // namespace

// The parameters are moved from by the time text_ is built, so it reads the members, which must be
// declared before it.
Error::Error(int64_t status, std::string code, std::string message)
    : status_(status),
      code_(std::move(code)),
      message_(std::move(message)),
      text_(message_ + " (HTTP " + std::to_string(status_) + ")") {}

std::string CodeForStatus(int64_t status) {
  switch (status) {
    case 400: return "bad_request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not_found";
    case 409: return "conflict";
    case 422: return "validation_error";
    case 429: return "rate_limited";
    case 502:
    case 503:
    case 504: return "upstream_error";
    default: return status < 500 ? "api_error" : "server_error";
  }
}

std::optional<Error> parseErrorBody(std::string_view body, int64_t status) {
  const std::string_view trimmed = vesktext::Trim(body);
  if (trimmed.empty()) return Error(status, CodeForStatus(status), std::string(veskapi::StatusText(status)));
  Value v;
  try {
    v = veskjson::Parse(trimmed);
  } catch (const veskjson::ParseError&) {
    return std::nullopt;
  }
  // A JSON null reads as an object without members.
  if (!v.isObject() && !v.isNull()) return std::nullopt;

  // The first source with text wins: joined detail list, detail string, message, then the start of
  // the body itself.
  std::string message;
  const Value* detail = v.get("detail");
  if (detail && detail->isArray()) message = joinDetailMessages(detail->asArray());
  if (message.empty() && detail && detail->isString()) message = detail->asString();
  if (const Value* m = v.get("message"); message.empty() && m && m->isString()) message = m->asString();
  if (message.empty()) message = std::string(trimmed.substr(0, 300));

  std::string code = v.getString("code");
  if (code.empty()) code = CodeForStatus(status);
  return Error(status, std::move(code), std::move(message));
}

Error sdkError(const std::exception& err, const veskhttp::HTTPResponse* response) {
  const int64_t status = response ? response->statusCode : 0;
  // A body that is no JSON object yields nothing, and control falls through to the status.
  if (auto* generic = dynamic_cast<const veskapi::GenericOpenAPIError*>(&err)) {
    if (auto e = parseErrorBody(generic->Body(), status)) return *std::move(e);
  }
  if (status == 0) {
    // A request that ran out of time is a time-out on every road, this one included:
    // callers branch on the code.
    auto* transport = dynamic_cast<const veskhttp::TransportError*>(&err);
    return Error(0, transport && transport->timedOut() ? "timeout" : "connection_error", err.what());
  }
  return Error(status, CodeForStatus(status), err.what());
}

}  // namespace veskclient
