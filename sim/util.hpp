// Small helpers of the simulator: secure randomness, identifiers, base64 forms,
// SHA-256, timestamps and reading request members.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "text/text.hpp"

namespace vesksim {

// A text member that is not empty, else the fallback.
std::string TextOr(const veskjson::Object& o, std::string_view key, std::string fallback);
// A default resource name: stem followed by the sequence number in at least five digits.
std::string Numbered(std::string_view stem, std::size_t seq);

// n bytes from the operating system's secure random source. Throws std::runtime_error.
std::string RandomBytes(std::size_t n);
// prefix followed by `bytes` random bytes in unpadded base64url: an opaque token.
std::string RandomToken(std::string_view prefix, std::size_t bytes = 24);
// A random version-4 UUID in its usual 36-character text form.
std::string NewUUID();
// 32 lower-case hex digits: the id form of tenants, projects and users.
std::string NewHexID();
// A random user code for the device flow, "ABCD-EFGH" (no vowels, no look-alikes).
std::string NewUserCode();

std::string Base64(std::string_view data);
std::string Base64URL(std::string_view data);  // unpadded
// Standard or URL alphabet, padding optional; nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text);
// Raw 32-byte digest.
std::string Sha256(std::string_view data);
// Raw 32-byte HMAC-SHA256 of data under key.
std::string HmacSha256(std::string_view key, std::string_view data);
// Lower-case hexadecimal, two digits a byte.
using vesktext::Hex;

// "2006-01-02T15:04:05Z" in UTC.
std::string RFC3339(std::chrono::system_clock::time_point t);
std::string NowRFC3339();
// An ISO-8601 date and time with seconds, an optional fraction and a zone ("Z" or
// "+01:00"), as the platform accepts one; nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace vesksim
