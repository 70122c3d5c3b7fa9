// Addresses as the simulated services read them: literal IPv4 and IPv6 addresses,
// networks in CIDR form, containment and overlap, and the arithmetic that hands out
// the host addresses of an IPv4 subnet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vesksim {

// An IPv4 or IPv6 network in CIDR form.
struct Cidr {
  int version = 4;
  std::array<std::uint8_t, 16> bytes{};
  int prefix = 0;
};
std::optional<Cidr> ParseCidr(const std::string& text);
// True when the text is a literal address of the version (0: either).
bool IsAddress(const std::string& text, int version = 0);
bool Overlap(const Cidr& a, const Cidr& b);
// True when the literal address lies in the network.
bool Contains(const Cidr& net, const std::string& address);
// The n-th address of an IPv4 network (0: the network address itself).
std::string NthAddress(const Cidr& net, std::uint32_t n);
// Number of addresses of an IPv4 network, capped at 2^24.
std::uint32_t Size(const Cidr& net);

}  // namespace vesksim
