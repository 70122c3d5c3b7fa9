// What the platform API client adds to the HTTP exchange of lib/http: the reason phrases
// and the URL escaping rules of the wire.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.hpp"

namespace veskapi {

// The exchange types the generated operations are written against; they belong to the
// transport library beneath this client.
using veskhttp::BodyReadError;
using veskhttp::DelHeader;
using veskhttp::FindHeader;
using veskhttp::Headers;
using veskhttp::HttpClient;
using veskhttp::HTTPRequest;
using veskhttp::HTTPResponse;
using veskhttp::SetHeader;
using veskhttp::TransportError;

// The standard reason phrase of a status ("Not Found"), empty for an unknown one.
std::string_view StatusText(int64_t code);

// Escaping as the wire wants it: a query component (space as "+", everything but
// letters, digits and "-_.~" percent-encoded) and one path segment (space as "%20";
// "/", ";", ",", "?" encoded; ":@&=+$" kept; a segment that is "." or ".." encoded
// whole, so that it names a resource instead of moving up the path).
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
// Reverses QueryEscape; throws std::invalid_argument for a malformed escape.
std::string QueryUnescape(std::string_view s);

using QueryParams = std::vector<std::pair<std::string, std::string>>;
// Form encoding: fields sorted by name (stable for repeated names), "name=value" joined by "&".
std::string EncodeQuery(QueryParams params);

}  // namespace veskapi
