// What the block storage families share: the volume a snapshot or backup is taken
// of, and the block storage service's request forms and words.
#pragma once

#include <optional>
#include <string>

#include "sim/kit.hpp"

namespace vesksim {

// The inner object of a wrapped request body, e.g. {"volume": {...}}; otherwise
// answers 400 in the block storage service's words and gives nullopt.
std::optional<Object> CinderBody(Call& c, const std::string& key);

// A size in GiB as the block storage service writes it in messages.
std::string Gib(double n);

// The member, or null when the request has none.
Value Nullable(const Object& req, std::string_view key);

// The caller's volume, settled, with the attachments of deleted servers dropped;
// otherwise answers 404 and gives nullptr.
Resource* FindVolume(Call& c, const std::string& id);

// The volume named by the request's "volume_id" when its state allows a copy:
// available, or attached and "force" given. Otherwise answers 400, 404 or 409 and
// gives nullptr.
Resource* CopySource(Call& c, const Object& req);

// A new snapshot or backup of the kind, from the wrapped request body, of the volume
// it names (given back in *source). Otherwise answers 4xx and gives nullptr.
Resource* CreateCopy(Call& c, const ResourceKind& k, Resource** source);

}  // namespace vesksim
