// What the load balancer files share: the build's waits and failures, the listener
// security group it manages, the internet-facing publishing, and the two facets that
// `network lb list` and `get` join onto every load balancer.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/core/app.hpp"
#include "cmdtree/command.hpp"

namespace veskcmd {

// ---- the build (network_lb_create.cpp) ----

// `network lb create`.
cmdtree::Command lbCreateCmd(App& app);

// The settle waits of the build: each wait, the wait before a rollback, and the pause
// between polls.
inline constexpr std::chrono::minutes kLBSettleTimeout{5};
inline constexpr std::chrono::minutes kLBRollbackWait{1};
inline constexpr std::chrono::seconds kLBPollInterval{3};
inline constexpr std::size_t kLBMaxMembers = 32;

// Refuses, with the usage error of the first rule broken, a name, an upper-cased
// protocol, a port, a member port or a member list the build would not send.
void validateLBCreate(const std::string& name, const std::string& protocol, int64_t port, int64_t memberPort,
                      const std::vector<std::string>& members);

// Polls the load balancer until it is ACTIVE and returns it (the unwrapped object).
// Throws the read's own error at once, or a plain error when it went to ERROR or
// DELETED or was still pending when the timeout passed.
Value lbWait(App& app, const veskclient::Client& c, const std::string& id, std::chrono::nanoseconds timeout);
// Removes a half-built load balancer with everything under it; the one-line account of
// what that achieved (never throws).
std::string lbRollback(App& app, const veskclient::Client& c, const std::string& id);
// The error that ends a build whose step failed: exit 1, the gateway's code and status
// when the cause carries them, the message "<step> failed: <cause> — <report>".
CliError lbBuildFailed(const std::string& step, const std::exception& cause, const std::string& report);

// Exit 1 with the code and status of the gateway error inside cause (else "error", 0)
// and the whole composed text as the message: the account around the cause is what
// the user needs, so it must not be replaced by the cause's own words.
CliError lbFailure(const std::exception& cause, std::string message);

// ---- the listener security group (network_lb_security.cpp) ----

// Which security groups sit on which ports, and the groups' names; built once per run.
struct LBSecurityIndex {
  std::map<std::string, std::vector<std::string>> groupsByPort;
  std::map<std::string, std::string> nameByID;
  std::optional<std::string> groupsUnread;  // why the group names could not be read

  // The group this platform manages for the load balancer: named "<lb name>-lb" and on
  // its VIP port. Two empty texts when there is none (or the names are unread).
  std::pair<std::string, std::string> managed(const Value& lb) const;
};

// An index and, when a read failed, why; both may be set at once.
template <typename Index>
struct LBIndexRead {
  std::optional<Index> index;
  std::optional<std::string> error;
};

// Creates "<name>-lb" allowing the listener's protocol and port from anywhere and adds it
// to the VIP port beside the groups already there. Returns the group; throws a CliError
// whose message says what exists and how to finish by hand. Nothing is ever removed.
Value lbSecureListener(const veskclient::Client& c, const std::string& lbID, const Value& lb, const std::string& name,
                       const std::string& protocol, int64_t port);
// The twin of lbBuildFailed for the steps after the graph settled.
CliError lbPublishFailed(const std::string& step, const std::exception& cause, const std::string& account);
// The success and opt-out notes of the build (one line each, without the newline).
std::string lbSecuredNote(const Value& group, const std::string& protocol, int64_t port);
std::string lbUnsecuredNote(const std::string& name, const std::string& protocol, int64_t port,
                            const std::string& vipPortID);

// The groups on one port (or on every port when portID is empty) and their names.
LBIndexRead<LBSecurityIndex> lbLoadSecurityIndex(const veskclient::Client& c, const std::string& portID);
// Writes "security_group" (and "security_group_id" for a managed group) into lb.
void lbAnnotateSecurity(Value& lb, const std::optional<LBSecurityIndex>& index);

// The managed group of a load balancer, found before it is deleted: {id, name}, both
// empty when there is none; the error text when it could not be told.
struct LBManagedGroup {
  std::string id, name;
  std::optional<std::string> error;
};
LBManagedGroup lbManagedGroup(const veskclient::Client& c, const std::string& lbID);
// Deletes that group once, after the cascade; the report lines (zero or one).
std::vector<std::string> lbDeleteManagedGroup(const veskclient::Client& c, const LBManagedGroup& group);

// ---- internet-facing publishing (network_lb_public.cpp) ----

// The exposure name derived from a load balancer name: at most 30 lower-case letters,
// digits and dashes, never starting or ending with a dash; possibly empty.
std::string lbExposureName(std::string_view name);

struct LBPublished {
  Value floatingip, exposure;
};
// Puts a floating IP of the external network on the VIP port and publishes it on the
// edge. Throws a CliError that names what survived; nothing is removed.
LBPublished lbPublish(const veskclient::Client& c, const std::string& lbID, const Value& lb,
                      const std::string& exposureName, int64_t port, const std::string& externalNetworkID);
// The listener group's failure, saying that publishing was not attempted.
CliError lbNotPublished(const CliError& e);
// The build's closing notes: published, or east-west only.
std::string lbPublishedNote(const std::string& name, const std::string& lbID, const Value& lb,
                            const LBPublished& published, int64_t port, const std::string& protocol);
std::string lbEastWestNote(const Value& lb, const std::string& protocol);

// Floating IPs by port, and edge exposures by the address they target; built once per run.
struct LBPublicIndex {
  std::map<std::string, Value> fipByPort;
  std::map<std::string, std::vector<Value>> exposuresByIP;
  std::optional<std::string> exposuresUnread;
};
LBIndexRead<LBPublicIndex> lbLoadPublicIndex(const veskclient::Client& c, const std::string& portID);
// Writes "public" and, where known, "floating_ip_address", "public_hostname" and
// "public_status" into lb.
void lbAnnotatePublic(Value& lb, const std::optional<LBPublicIndex>& index);
// Takes down what publishes a load balancer before it is deleted: its exposures, then
// its floating IP. The report lines, without the "vesk: " prefix; never throws.
std::vector<std::string> lbUnpublish(const veskclient::Client& c, const std::string& lbID);

// ---- shared ----

// The load balancer requests, at the one service path they share.
Request lbGetRequest(const std::string& id);
Request lbCascadeDeleteRequest(const std::string& id);
// The object under key, or an empty object when the answer holds none.
Value lbUnwrap(const Value& answer, std::string_view key);
// True for a gateway error with status 404.
bool lbNotFound(const std::exception& e);

}  // namespace veskcmd
