// SHA-256, a secure random source and the text encodings built on them. The
// primitives come from the system's libcrypto, loaded on first use so that a
// command that needs none of them never pays for loading it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesksys {

// Thrown when libcrypto cannot be loaded or one of its primitives fails.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Digest = std::array<unsigned char, 32>;

// The SHA-256 digest of the bytes. Throws Error when libcrypto is unavailable.
Digest Sha256(std::string_view bytes);

// Fills buf with n cryptographically secure random bytes. Throws Error on failure.
void RandomBytes(void* buf, std::size_t n);

// The digest as a byte string, for the text encodings (vesktext::Hex for hexadecimal).
std::string_view Bytes(const Digest& d);

// Base64 with the URL-safe alphabet ('-' and '_') and no '=' padding.
std::string Base64URL(std::string_view bytes);
std::string Base64URL(const Digest& d);

// The bytes of standard Base64 ('+' and '/', '=' padding to a multiple of four, as
// Kubernetes Secret data carries them); nullopt for any other text.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace vesksys
