/*
 * Hashes with SHA-256, draws random bytes and converts to and from Base64; the first two are done
 * by functions looked up at run time in a shared library. The looked-up pointers sit in one static
 * table, which Sha256 and RandomBytes fetch through crypto() before they use a pointer. A failed
 * load is kept as text and thrown again on each later call. The Base64 functions are plain byte
 * arithmetic and need no library.
 */
#include "sys/crypto.hpp"

#include <dlfcn.h>

#include <climits>

namespace vesksys {
namespace {

constexpr const char* kLibrary = "libcrypto.so.3";

// The few libcrypto entry points vesk uses, declared here so that no OpenSSL
// header is needed at build time.
using EvpMdFn = const void* (*)();
using EvpDigestFn = int (*)(const void* data, std::size_t count, unsigned char* md, unsigned int* size,
                            const void* type, void* engine);
using Sha256Fn = unsigned char* (*)(const unsigned char* data, std::size_t count, unsigned char* md);
using RandBytesFn = int (*)(unsigned char* buf, int num);

struct Crypto {
  // The EVP pair or sha256 may still be null after a successful load, so a caller must test before
  // choosing one.
  EvpMdFn evpSha256 = nullptr;
  EvpDigestFn evpDigest = nullptr;
  Sha256Fn sha256 = nullptr;
  RandBytesFn randBytes = nullptr;
  std::string failure;  // why loading failed; empty when the library is usable
};

Crypto load() {
  Crypto c;
  // Never closed: the handle lives as long as the process.
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    // Reading dlerror also clears it, so the text is fetched once and kept.
    const char* why = dlerror();
    c.failure = std::string("cannot load ") + kLibrary + ": " + (why ? why : "unknown error");
    return c;
  }
  c.evpSha256 = reinterpret_cast<EvpMdFn>(dlsym(lib, "EVP_sha256"));
  c.evpDigest = reinterpret_cast<EvpDigestFn>(dlsym(lib, "EVP_Digest"));
  c.sha256 = reinterpret_cast<Sha256Fn>(dlsym(lib, "SHA256"));
  c.randBytes = reinterpret_cast<RandBytesFn>(dlsym(lib, "RAND_bytes"));
  // One way of hashing is enough, and half of the EVP pair counts as none.
  if (!(c.evpSha256 && c.evpDigest) && !c.sha256) {
    c.failure = std::string(kLibrary) + " offers no SHA-256";
  } else if (!c.randBytes) {
    c.failure = std::string(kLibrary) + " offers no RAND_bytes";
  }
  return c;
}

// Loaded once per process; the static's initialisation is thread-safe.
const Crypto& crypto() {
  // load returns its failure instead of throwing, because an initialiser that throws would leave
  // the static unset and run again on the next call.
  static const Crypto c = load();
  if (!c.failure.empty()) throw Error(c.failure);
  return c;
}

constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

Digest Sha256(std::string_view bytes) {
  const Crypto& c = crypto();
  Digest d{};
  if (c.evpSha256 && c.evpDigest) {
    unsigned int size = 0;
    // The reported size must be the 32 bytes of Digest, or the result is refused.
    if (c.evpDigest(bytes.data(), bytes.size(), d.data(), &size, c.evpSha256(), nullptr) != 1 || size != d.size())
      throw Error("SHA-256 digest failed");
    return d;
  }
  if (!c.sha256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data()))
    throw Error("SHA-256 digest failed");
  return d;
}

void RandomBytes(void* buf, std::size_t n) {
  const Crypto& c = crypto();
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // RAND_bytes counts in int, so a larger request is split: 3000000000 bytes go as 2147483647
    // and then 852516353.
    const int chunk = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (c.randBytes(p, chunk) != 1) throw Error("the random source failed");
    p += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

// The view points into d and must not outlive it.
std::string_view Bytes(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

std::string Base64URL(std::string_view bytes) {
  std::string out;
  // This is 4n/3 rounded up, the exact unpadded length: 1, 2 and 3 bytes give 2, 3 and 4
  // characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Without the cast a signed char such as 0xfb would widen to a negative number and spoil the
  // bits above it.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "foo" makes 0x666f6f, which splits into 25, 38, 61 and 47, or "Zm9v".
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kBase64URL[(v >> 18) & 63];
    out += kBase64URL[(v >> 12) & 63];
    out += kBase64URL[(v >> 6) & 63];
    out += kBase64URL[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills a character and a third of the next, the missing bits being zero: "f" gives
    // 25 and 32, or "Zg".
    const unsigned v = at(i) << 16;
    out += kBase64URL[(v >> 18) & 63];
    out += kBase64URL[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kBase64URL[(v >> 18) & 63];
    out += kBase64URL[(v >> 12) & 63];
    out += kBase64URL[(v >> 6) & 63];
  }
  return out;
}

std::string Base64URL(const Digest& d) { return Base64URL(Bytes(d)); }

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto sextet = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts only in the last group and to two at most; any other '=' reaches sextet and
    // is refused, as in "Z===".
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padded places add zero bits, so v is 24 bits wide in each group and the shifts below hold.
      const int s = k >= 4 - static_cast<std::size_t>(pad) ? 0 : sextet(text[i + k]);
      if (s < 0) return std::nullopt;
      v = (v << 6) | static_cast<unsigned>(s);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace vesksys
