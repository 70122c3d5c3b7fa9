// What the DNS zone and record routes share: the collections, names qualified against a
// zone, record values checked per type, and the changes that move a zone's serial.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/kit.hpp"

namespace vesksim {


// The record types a recordset may have; SOA exists at every apex but is the platform's.
inline const std::vector<std::string> kRecordTypes = {"A", "AAAA", "CNAME", "MX", "TXT", "SRV", "NS", "CAA"};

// The name as the zone stores it: absolute, lower case, with its trailing dot. "@" is the
// origin, a name without a trailing dot is relative to it. Empty for a name that is no
// domain name.
std::string QualifyName(std::string_view name, const std::string& origin);

// Whether the absolute name is the zone's apex or below it.
bool InZone(const std::string& name, const std::string& zone);

// A record value of the type in the form the zone keeps (names qualified against the
// origin); nullopt with *why set when the value is no valid record of that type.
std::optional<std::string> CheckRecordValue(const std::string& type, std::string_view value,
                                            const std::string& origin, std::string* why);

// The zone's text member ("" when absent).
std::string ZoneText(const Resource& r, std::string_view key);

// Every recordset of the zone, in creation order.
std::vector<Resource*> ZoneRecordsets(World& w, Clock::time_point now, const Resource& zone);

// A recordset's values as a set of texts comparable across spellings (TXT by its text,
// names without case).
std::vector<std::string> ComparableValues(const std::string& type, const Value& records);

// The zone's contents changed: its serial moves on and it is 'PENDING' until the
// nameservers have the new version.
void ZoneChanged(World& w, Resource& zone, Wall at);

// The helpers below stamp the zone and the recordsets with `at`, the call's wall time.

// A new recordset of the zone, 'PENDING' until the nameservers serve it.
Resource& AddRecordset(World& w, Resource& zone, const std::string& name, const std::string& type,
                       std::vector<std::string> records, std::optional<int64_t> ttl, const std::string& description,
                       Wall at);

// Replaces a recordset's values and/or TTL.
void UpdateRecordset(World& w, Resource& zone, Resource& rs, const std::optional<std::vector<std::string>>& records,
                     std::optional<int64_t> ttl, Wall at);

}  // namespace vesksim
