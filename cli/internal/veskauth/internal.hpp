// Pieces the operations of this package share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "veskauth/veskauth.hpp"
#include "veskclient/http.hpp"

namespace veskauth {

// One form-encoded POST to the issuer, the answer read up to kMaxIssuerBody bytes.
// authorization, when non-empty, is the value of the "Authorization" header. Throws
// what the transport throws.
veskclient::HTTPResponse postForm(veskclient::Http& http, const std::string& url,
                                  std::vector<std::pair<std::string, std::string>> fields,
                                  const std::string& authorization = {});

// Members of an issuer answer: absent and null leave out unchanged; a member of
// another type (or, for an integer, a fraction or more than 64 bits) fails the decode.
bool readText(const veskjson::Object& o, std::string_view key, std::string& out);
bool readInt(const veskjson::Object& o, std::string_view key, std::int64_t& out);

// Starts argv[0] (looked up in PATH unless it holds a "/") with the arguments as
// they are, no shell between, standard streams on /dev/null; does not wait for it.
// Returns whether it could be started (false: not found, not executable).
bool spawnDetached(const std::vector<std::string>& argv);

// The device authorisation answer.
struct DeviceStart {
  std::string deviceCode, userCode, verificationURI, completeURI;
  std::int64_t interval = 0, expiresIn = 0;
};
// nullopt unless the body is a JSON object whose members, where given, have their types.
std::optional<DeviceStart> decodeDeviceStart(std::string_view body);

// now plus the given number of seconds (clamped to ten years either way), as the
// configuration files store it.
veskconfig::Timestamp expiryAfter(TimePoint now, std::int64_t seconds);

}  // namespace veskauth
