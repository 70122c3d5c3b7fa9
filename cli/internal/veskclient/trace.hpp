// The HTTP trace (VESK_DEBUG=http): every request the transport sends and every
// answer or failure, on the stream the process reports on, with whatever could let
// someone act as the user (credentials, tokens, keys, secret payloads, presigned
// links) replaced by kRedacted, and the bodies of answers that are secrets by purpose
// described by size and type only. Off unless TraceHTTP was given a stream.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace veskclient {

inline constexpr std::string_view kRedacted = "[redacted]";
// Bodies are shown up to this many bytes (after redaction), then cut with a note.
inline constexpr std::size_t kTraceBodyBytes = 4096;

// Where the trace goes from now on; nullptr ends it. The stream must outlive its use.
void TraceHTTP(std::ostream* out);
bool Tracing();

// The trace lines of one exchange; the transport calls these only while Tracing().
void TraceRequest(std::string_view method, std::string_view url, const veskhttp::Headers& headers,
                  const std::string* body);
// A secret answer (HTTPRequest::secretAnswer) has its body named by size and type only.
void TraceResponse(const veskhttp::HTTPResponse& response, std::chrono::nanoseconds took, bool secretAnswer = false);
void TraceFailure(std::string_view what, std::chrono::nanoseconds took);

// The redaction, for the trace and its tests. A name is sensitive when it names a
// credential, token, password, key, signature, kubeconfig or payload (any case).
bool SensitiveName(std::string_view name);
// The URL with the values of sensitive or signing query parameters redacted.
std::string RedactURL(std::string_view url);
// A JSON body with sensitive members and secret-looking texts redacted, a form body
// with sensitive fields redacted; any other body is described, never shown.
std::string RedactBody(std::string_view body, std::string_view contentType);

}  // namespace veskclient
