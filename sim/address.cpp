/*
 * Parses IPv4 and IPv6 networks and does prefix arithmetic on them. ParseCidr stores the address
 * bytes in network order with the version and prefix length, and the comparisons work on those
 * bytes. Host bits are kept as given; later functions compare just the prefix or mask the rest
 * away.
 */
#include "sim/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace vesksim {

std::optional<Cidr> ParseCidr(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string addr = text.substr(0, slash);
  const std::string bits = text.substr(slash + 1);
  Cidr out;
  if (inet_pton(AF_INET, addr.c_str(), out.bytes.data()) == 1) {
    out.version = 4;
  } else if (inet_pton(AF_INET6, addr.c_str(), out.bytes.data()) == 1) {
    out.version = 6;
  } else {
    return std::nullopt;
  }
  const int maxBits = out.version == 4 ? 32 : 128;
  // The number must use up all the text after the slash, so "24x" and an empty length are
  // rejected, and so are -1 and 33 for IPv4.
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), out.prefix);
  if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || out.prefix < 0 || out.prefix > maxBits) {
    return std::nullopt;
  }
  return out;
}

// Version 0 accepts either family; 4 or 6 restricts the test to that one.
bool IsAddress(const std::string& text, int version) {
  unsigned char buf[16];
  if ((version == 0 || version == 4) && inet_pton(AF_INET, text.c_str(), buf) == 1) return true;
  return (version == 0 || version == 6) && inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

namespace {

// Whether the first `bits` bits of a and b agree.
bool samePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int bits) {
  for (int i = 0; i < bits; ++i) {
    // Bits are counted from the top of each byte: bit 10 is in byte 1 at shift 5.
    const int byte = i / 8, shift = 7 - i % 8;
    if (((a[static_cast<std::size_t>(byte)] >> shift) & 1) != ((b[static_cast<std::size_t>(byte)] >> shift) & 1)) {
      return false;
    }
  }
  return true;
}

std::uint32_t v4(const Cidr& net) {
  return std::uint32_t(net.bytes[0]) << 24 | std::uint32_t(net.bytes[1]) << 16 | std::uint32_t(net.bytes[2]) << 8 |
         net.bytes[3];
}

}  // namespace

bool Overlap(const Cidr& a, const Cidr& b) {
  return a.version == b.version && samePrefix(a.bytes, b.bytes, std::min(a.prefix, b.prefix));
}

bool Contains(const Cidr& net, const std::string& address) {
  // The full-length suffix makes the address a one-host network. An address that already has a
  // slash then fails to parse and gives false.
  auto host = ParseCidr(address + (net.version == 4 ? "/32" : "/128"));
  return host && host->version == net.version && samePrefix(net.bytes, host->bytes, net.prefix);
}

std::string NthAddress(const Cidr& net, std::uint32_t n) {
  const std::uint32_t mask = net.prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - net.prefix);
  const std::uint32_t a = (v4(net) & mask) + n;
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255);
}

std::uint32_t Size(const Cidr& net) {
  if (net.version != 4) return 0;
  // A /24 gives 256. Prefixes of 8 or less are capped at 16777216, which also avoids a shift by 32
  // for /0.
  return net.prefix <= 8 ? (1u << 24) : (1u << (32 - net.prefix));
}

}  // namespace vesksim
