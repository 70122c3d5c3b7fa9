/*
 * Turns an operation's parameters into an HTTP request and the answer into a value or an error. An
 * operation calls prepareRequest and hands the result to execute, which sends it through callAPI
 * and passes the body of a successful answer to decode. The request methods are const and share
 * only the configuration and the HTTP client it holds. Answers of 300 or above and bodies that
 * cannot be decoded end as GenericOpenAPIError with the raw body and the response, while
 * exceptions from the HTTP client pass through unchanged.
 */
#include "veskapi/client.hpp"

#include "text/text.hpp"

namespace veskapi {

using veskjson::Value;

namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && vesktext::EqualFold(s.substr(0, prefix.size()), prefix);
}

// (?i:(?:application|text)/(?:[^;]+\+)?<suffix>) found anywhere in contentType.
bool mediaCheck(std::string_view contentType, std::string_view suffix) {
  // Tries every position, so the media type need not stand at the start of the text. The suffix
  // only has to begin what follows, which lets parameters such as ";charset=utf-8" come after it.
  for (std::size_t i = 0; i < contentType.size(); ++i) {
    std::string_view at = contentType.substr(i);
    std::size_t skip = 0;
    if (startsWithFold(at, "application/")) {
      skip = 12;
    } else if (startsWithFold(at, "text/")) {
      skip = 5;
    } else {
      continue;
    }
    std::string_view rest = at.substr(skip);
    if (startsWithFold(rest, suffix)) return true;
    // Starting at 1 demands at least one character before the plus sign, and the test of rest[k -
    // 1] stops the search once a semicolon is passed. For "application/x;a+json" rest is
    // "x;a+json": k = 1 sees ';', k = 2 ends the loop, and the plus sign is never reached.
    for (std::size_t k = 1; k < rest.size() && rest[k - 1] != ';'; ++k) {
      if (rest[k] == '+' && startsWithFold(rest.substr(k + 1), suffix)) return true;
    }
  }
  return false;
}

// The parts of a URL that a request changes: scheme, authority, path, query.
struct URLParts {
  std::string scheme;
  std::string authority;
  std::string path;
  std::string query;
  bool hasAuthority = false;

  static URLParts parse(std::string_view url) {
    URLParts u;
    if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
    // A colon ends a scheme only when it comes before any slash or question mark. With neither in
    // the text find_first_of gives npos, the largest value, so the comparison still holds.
    if (auto colon = url.find(':'); colon != std::string_view::npos && colon > 0 &&
                                    url.find_first_of("/?") > colon) {
      u.scheme = std::string(url.substr(0, colon));
      url = url.substr(colon + 1);
    }
    if (url.starts_with("//")) {
      url = url.substr(2);
      std::size_t end = url.find_first_of("/?");
      u.authority = std::string(url.substr(0, end));
      u.hasAuthority = true;
      // substr throws when its start lies past the end, so a URL that stops after the authority
      // needs its own branch.
      url = end == std::string_view::npos ? std::string_view() : url.substr(end);
    }
    if (auto q = url.find('?'); q != std::string_view::npos) {
      u.query = std::string(url.substr(q + 1));
      url = url.substr(0, q);
    }
    u.path = std::string(url);
    return u;
  }

  std::string str() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (hasAuthority) out += "//" + authority;
    out += path;
    if (!query.empty()) out += "?" + query;
    return out;
  }
};

// The pairs of a raw query; a malformed pair is dropped rather than failing the request.
QueryParams parseQuery(std::string_view raw) {
  QueryParams out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    try {
      // Both halves are unescaped before emplace_back runs, so an exception from either one leaves
      // no half-built pair in out.
      out.emplace_back(QueryUnescape(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1)));
    } catch (const std::invalid_argument&) {
    }
  }
  return out;
}

// Bracketed parameter names ("filter[name]") keep their brackets on the wire.
std::string keepBrackets(const std::string& encoded) {
  std::string out;
  std::size_t start = 0;
  // The <= lets an empty text, or one ending in '&', run once more with an empty pair; substr
  // accepts a start equal to the size. Only names are changed: "filter%5Bname%5D=a+b" becomes
  // "filter[name]=a+b", while escaped brackets in a value stay escaped.
  while (start <= encoded.size()) {
    std::size_t amp = encoded.find('&', start);
    std::string pair = encoded.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    std::size_t eq = pair.find('=');
    std::string name = pair.substr(0, eq);
    for (const auto& [from, to] : {std::pair{"%5B", "["}, std::pair{"%5D", "]"}}) {
      for (std::size_t at = name.find(from); at != std::string::npos; at = name.find(from, at + 1)) {
        name.replace(at, 3, to);
      }
    }
    if (start > 0) out += '&';
    out += name;
    if (eq != std::string::npos) out += pair.substr(eq);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string formatErrorMessage(const std::string& status, const HTTPValidationError& v) {
  const Value m = v.ToMap();
  const Value* detail = m.get("detail");
  return status + " (" + (detail ? veskjson::Write(*detail) : std::string("[]")) + ")";
}

// An empty body gives an empty model instead of an error. What is thrown here does not reach the
// caller as such: execute catches it and uses its message as the error text.
HTTPValidationError decodeValidationError(std::string_view body, std::string_view contentType) {
  if (body.empty()) return {};
  if (XmlCheck(contentType)) throw DecodeError("xml error answers are not decoded");
  if (JsonCheck(contentType)) return HTTPValidationError::UnmarshalJSON(body);
  throw DecodeError("undefined response type");
}

}  // namespace

bool JsonCheck(std::string_view contentType) { return mediaCheck(contentType, "json"); }
bool XmlCheck(std::string_view contentType) { return mediaCheck(contentType, "xml"); }

std::string selectHeaderContentType(const std::vector<std::string>& contentTypes) {
  if (contentTypes.empty()) return {};
  for (const auto& c : contentTypes) {
    // Returns the lower-case spelling, not the listed one: "Application/JSON" gives
    // "application/json".
    if (vesktext::EqualFold(c, "application/json")) return "application/json";
  }
  return contentTypes.front();
}

std::string selectHeaderAccept(const std::vector<std::string>& accepts) {
  if (accepts.empty()) return {};
  std::string joined;
  for (const auto& a : accepts) {
    if (vesktext::EqualFold(a, "application/json")) return "application/json";
    joined += (joined.empty() ? "" : ",") + a;
  }
  return joined;
}

Context Context::WithValue(const contextKey& key, std::string value) const {
  // Works on a copy, so the context it is called on keeps its values; setting a key again replaces
  // the value in the copy only.
  Context c = *this;
  c.values_[key.key] = std::move(value);
  return c;
}

// The pointer leads into this context's own map, so it must not outlive the context.
const std::string* Context::Value(const contextKey& key) const {
  auto it = values_.find(key.key);
  return it == values_.end() ? nullptr : &it->second;
}

GenericOpenAPIError::GenericOpenAPIError(std::string body, std::string error, std::optional<HTTPResponse> response,
                                         std::optional<HTTPValidationError> model)
    : body_(std::move(body)), error_(std::move(error)), response_(std::move(response)), model_(std::move(model)) {}

// The services are built before cfg_, which is declared after them; this works because their
// constructors only store the client's address. That stored address is also why the client must
// not be copied or moved.
APIClient::APIClient(Configuration cfg) : AuthAPI(*this), CredentialsAPI(*this), cfg_(std::move(cfg)) {}

std::unique_ptr<APIClient> NewAPIClient(Configuration cfg) { return std::make_unique<APIClient>(std::move(cfg)); }

HTTPRequest APIClient::prepareRequest(const Context& ctx, std::string_view path, std::string_view method,
                                      const std::optional<Value>& postBody, const Headers& headerParams,
                                      const QueryParams& queryParams) const {
  HTTPRequest req;
  req.method = std::string(method);
  if (postBody) {
    const std::string* ct = FindHeader(headerParams, "Content-Type");
    const std::string contentType = ct && !ct->empty() ? *ct : std::string("application/json");
    std::string body;
    if (JsonCheck(contentType)) body = veskjson::Write(*postBody, {.indent = 0, .escapeHTML = true}) + "\n";
    if (body.empty()) throw std::invalid_argument("invalid body type " + contentType + "\n");
    req.body = std::move(body);
  }

  URLParts url = URLParts::parse(path);
  // Replaces the whole authority, port included. hasAuthority must be set too, or str() would
  // leave the host out.
  if (!cfg_.Host.empty()) {
    url.authority = cfg_.Host;
    url.hasAuthority = true;
  }
  if (!cfg_.Scheme.empty()) url.scheme = cfg_.Scheme;
  // The URL's own query is decoded first and then encoded together with the new pairs; otherwise
  // its existing escapes would be escaped a second time.
  QueryParams query = parseQuery(url.query);
  query.insert(query.end(), queryParams.begin(), queryParams.end());
  url.query = keepBrackets(EncodeQuery(std::move(query)));
  req.url = url.str();

  req.headers = headerParams;
  if (!cfg_.UserAgent.empty()) req.headers.emplace_back("User-Agent", cfg_.UserAgent);
  if (const std::string* token = ctx.Value(ContextAccessToken)) {
    req.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  // Headers are appended, not replaced: a default header whose name is already present becomes a
  // second entry.
  for (const auto& [name, value] : cfg_.DefaultHeader) req.headers.emplace_back(name, value);
  req.secretAnswer = ctx.Value(ContextSecretAnswer) != nullptr;
  return req;
}

HTTPResponse APIClient::callAPI(const HTTPRequest& request) const {
  if (!cfg_.HTTPClient) throw TransportError(request.method + " " + request.url + ": no HTTP client configured", false);
  return cfg_.HTTPClient->Do(request);
}

Value APIClient::decode(std::string_view body, std::string_view contentType) const {
  // Tested before the content type, so a 204 answer without any Content-Type header gives null
  // instead of an error.
  if (body.empty()) return Value();
  if (XmlCheck(contentType)) return Value(std::string(body));
  if (JsonCheck(contentType)) {
    try {
      return veskjson::Parse(body);
    } catch (const veskjson::ParseError& e) {
      throw std::runtime_error(e.what());
    }
  }
  throw std::runtime_error("undefined response type");
}

APIResult APIClient::execute(const HTTPRequest& request, bool decode422) const {
  HTTPResponse resp = callAPI(request);
  const std::string* ct = FindHeader(resp.headers, "Content-Type");
  const std::string contentType = ct ? *ct : std::string();
  if (resp.statusCode >= 300) {
    std::string text = resp.status;
    std::optional<HTTPValidationError> model;
    if (decode422 && resp.statusCode == 422) {
      try {
        // If decoding throws, model stays empty and the exception's message takes the place of the
        // status line as error text; the status code can still be read from the response.
        model = decodeValidationError(resp.body, contentType);
        text = formatErrorMessage(resp.status, *model);
      } catch (const std::exception& e) {
        text = e.what();
      }
    }
    // Copied beforehand because resp is moved in the same call, and the order in which arguments
    // are evaluated is not fixed.
    std::string body = resp.body;
    throw GenericOpenAPIError(std::move(body), std::move(text), std::move(resp), std::move(model));
  }
  Value value;
  try {
    value = decode(resp.body, contentType);
  } catch (const std::exception& e) {
    std::string body = resp.body;
    throw GenericOpenAPIError(std::move(body), e.what(), std::move(resp));
  }
  return APIResult{std::move(value), std::move(resp)};
}

}  // namespace veskapi
