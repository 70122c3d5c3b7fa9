// The public DNS as the platform's resolvers see it: what registrars publish (set
// through the control interface), and the tenant zones the platform serves once a
// domain is delegated to its nameservers. Read by the edge's domain verification and
// the DNS delegation check.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/kit.hpp"

namespace vesksim {

// The platform's nameservers, as zones publish them (absolute names).
inline const std::vector<std::string> kPlatformNameservers = {"ns1.vesk-sim.test.", "ns2.vesk-sim.test."};

// A domain name compared the way DNS compares it: lower case, no trailing dot.
std::string CanonicalName(std::string_view name);

// The values of `type` records at `name` that the internet publishes; empty when none.
// nullopt when no resolver answered (the resolver is switched off through the control
// interface).
std::optional<std::vector<std::string>> ResolvePublic(World& w, Clock::time_point now, const std::string& name,
                                                      const std::string& type);

// The values registrars publish for the name and type (no platform zones), empty when none.
std::vector<std::string> RegistrarRecords(World& w, const std::string& name, const std::string& type);

// Whether the platform's resolvers answer at all.
bool ResolverUp(World& w);
// Whether the platform's own nameservers answer for the zones delegated to them.
bool NameserversUp(World& w);

// A TXT value as its text: the quoted strings of a record joined, quotes and escapes removed;
// an unquoted value as it is.
std::string TxtText(std::string_view value);

}  // namespace vesksim
