// The networking kit, beside sim/kit.hpp: what the networking families share. The
// networking service's request and error forms, its filtered lists, and the pieces of
// state one family makes for another (a port on a subnet, the project's default
// security group, the external networks floating IPs come from). Ports and the syncing
// of servers' ports live in sim/routes/network_port.cpp; addresses in sim/address.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/address.hpp"
#include "sim/kit.hpp"

namespace vesksim {

// The networking service's error body, {"NeutronError": {"type", "message", "detail"}},
// with the "detail" text the gateway adds for its clients.
void NeutronError(Call& c, int status, const std::string& type, const std::string& message);
// 400 "Bad <resource> request: <why>".
void BadRequest(Call& c, const std::string& resource, const std::string& why);

// The inner object of {"<key>": {...}} holding only members of `allowed`; otherwise
// answers 400 in the service's words and gives nullopt.
std::optional<Object> NeutronBody(Call& c, const std::string& key, const std::vector<std::string>& allowed);

// False, answering 400 "Failed to parse request. Required attribute '<name>' not
// specified", when the request lacks one of the names.
bool RequireAttributes(Call& c, const Object& req, std::initializer_list<const char*> names);

// The members every networking resource carries beside its own: "description" (when
// the members have none), "project_id", "tenant_id", "tags", the timestamps and
// "revision_number", created and updated `at`.
Object Owned(const std::string& project, Object members, Wall at);

// The routes of one collection under the networking service's path, e.g.
// "network/v2.0/routers": list and create on it, get, update and delete on
// "{id}" below it; a null handler leaves its route out.
struct NeutronHandlers {
  Handler list, create, get, update, remove;
};
void NeutronRoutes(Router& r, const std::string& path, const NeutronHandlers& h);

// Answers a list the way the networking service does: the query's field filters
// (repeated names match any of their values), then limit and marker, wrapped under
// the kind's plural.
void NeutronList(Call& c, const ResourceKind& k, const std::vector<Resource*>& all);

// The caller's resources of the collection and, for networks and subnets, those the
// operator shares with every project (no project), in creation order.
std::vector<Resource*> InScope(Call& c, const std::string& collection, bool shared);
// One of InScope by id, or nullptr.
Resource* FindInScope(Call& c, const std::string& collection, const std::string& id, bool shared);

// The network, subnet or port the caller may use; otherwise answers 404
// ("Network <id> could not be found." and the like) and gives nullptr.
Resource* FindNetwork(Call& c, const std::string& id);
Resource* FindSubnet(Call& c, const std::string& id);
Resource* FindPort(Call& c, const std::string& id);

// Marks an update: "updated_at" `at` (the call's wall time) and "revision_number" one higher.
void Touch(Resource& r, Wall at);

// The security group ids of a request member: a list of the caller's groups, each
// once; otherwise answers 400 or 404 and gives nullopt.
std::optional<Array> SecurityGroupList(Call& c, const Value& v);

// The network's first IPv4 subnet, or nullptr.
Resource* FirstSubnet(Call& c, const Resource& network);

// The lowest free host address of an IPv4 subnet: not its gateway, nor held by a
// port, a server still building on its network or (on an external network) a
// floating IP, nor one of alsoTaken.
std::optional<std::string> FreeAddress(Call& c, const Resource& subnet, const std::vector<std::string>& alsoTaken = {});

// What a new port looks like; the address comes from the subnet unless given.
struct PortSpec {
  std::string name, deviceID, deviceOwner;
  std::string address;  // empty: the next free one of the subnet
  std::optional<std::vector<std::string>> securityGroups;  // none: the project's default group
  std::string status = "DOWN";
};
// A port of the caller's project on the subnet's network with one address of the
// subnet. nullptr (answered 409) when the subnet has no free address left.
Resource* CreatePort(Call& c, const Resource& subnet, const PortSpec& spec);
// Removes the ports a device holds, unbinding floating IPs that pointed at them.
void DeletePortsOf(Call& c, const std::string& deviceID);
// Unbinds the floating IPs of a port that is going away.
void ReleaseFloatingIPsOf(Call& c, const std::string& portID);

// The id of the caller's project's "default" security group, made on first use as
// the networking service makes it.
std::string DefaultSecurityGroup(Call& c);

// Keeps the ports of the caller's servers in step with the servers: a server past
// its build has one port per network it was given; a deleted server's ports go.
void SyncServerPorts(Call& c);

// The operator's external networks, laid on the first networking request after a
// reset; ids never change. "provider-network" is the one range routed beyond the
// platform; "public-network" floating IPs are reachable only inside it.
void EnsureExternalNetworks(Call& c);
inline constexpr const char* kProviderNetworkID = "4e8b2c6a-1d3f-4a5e-9b7c-2d4f6a8c0e1b";
inline constexpr const char* kPublicNetworkID = "7a1c3e5b-9d2f-4b6a-8c0e-1f3a5c7e9b2d";

// The platform's own gateway router, which floating IPs are bound through.
inline constexpr const char* kPlatformRouterID = "0f2e4d6c-8b0a-4c2e-9f1d-3b5a7c9e1d3f";

}  // namespace vesksim
