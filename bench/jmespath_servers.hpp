// A deterministic document shaped like a compute API's server list, for the
// JMESPath benchmarks.
#pragma once

#include <cstddef>
#include <string>

#include "json/value.hpp"

namespace benchdata {

// About 15 MB of compact JSON.
inline constexpr std::size_t kServerCount = 10600;

// A list of count servers (id, name, status, flavor, image, addresses, metadata,
// created, ...); the same count gives the same document on every run.
veskjson::Value Servers(std::size_t count = kServerCount);

// The expressions the benchmark and the comparison script time.
inline constexpr const char* kExpressions[] = {
    "[?status=='ACTIVE'].name",
    "length([?status=='ERROR'])",
    // By the language's precedence the trailing .addr applies to the projection's
    // list, so ip is null here; the next one collects every address (sorted, as
    // the order of an object's values is not defined and differs between tools).
    "[].{id: id, ip: addresses.*[0][0].addr}",
    "[].{id: id, ips: sort(addresses.*[].addr)}",
    "sort_by([], &name)[:10].id",
    "max_by([], &created).id",
    "[?flavor.id=='m1.large' && metadata.env=='prod'].{name: name, az: \"OS-EXT-AZ:availability_zone\"}",
    "length([].addresses.*[][].addr)",
};

}  // namespace benchdata
