// The one-command load balancer build: the load balancer, its listener, pool, optional
// health monitor and members, each write after a settle wait, a cascade rollback of a
// half-built graph, then the listener security group and, on request, publishing.
#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "cmd/core/paths.hpp"
#include "cmd/network.hpp"
#include "cmd/network_lb.hpp"
#include "cmd/core/values.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"
#include "veskwait/poll.hpp"

namespace veskcmd {

namespace {

// Turns the parsed flags into an ordered run of API calls against one load balancer. The flags
// fill a shared options struct, which createLB upper-cases, validates and then either previews as
// a dry run or builds for real. The first request goes out on its own because there is no id to
// remove yet; once an id exists, Build wraps the later writes and waits so that an exception in
// one triggers lbRollback. After the final settle the failure policy flips: errors from the
// security group or from publishing leave the graph in place. The load balancer read by that final
// wait supplies the VIP port and address those last stages need, so they cannot run earlier.
const std::string kLBaaS = "load-balancer/v2/lbaas/";

// The health monitor's settings where their flags are not given.
constexpr int64_t kHealthCheckDelay = 5, kHealthCheckTimeout = 3, kHealthCheckRetries = 3;

// Filled by the flag parser and read once the command runs. The protocol stays as typed here;
// createLB passes an upper-cased copy separately, and the checks and request bodies use that copy
// rather than this field. A port left at 0 fails the 1-65535 check.
struct CreateOpts {
  std::string name, subnet;
  std::string protocol = "TCP";
  int64_t port = 0;
  // Kept in the order given, because members are created in this order and the progress lines
  // number them from 1.
  std::vector<std::string> members;
  bool healthCheck = true;
  // Empty unless given: a flag given where it does nothing gets a note.
  std::optional<int64_t> memberPort, healthCheckDelay = kHealthCheckDelay, healthCheckTimeout = kHealthCheckTimeout,
                                     healthCheckRetries = kHealthCheckRetries;
  bool internetFacing = false;
  bool manageSecurityGroup = true;
};

// Shifts just the bytes a-z and leaves the rest alone, so the result does not depend on the
// locale. For 't' the sum is 116 - 97 + 65 = 84, which is 'T', so "tcp" becomes the "TCP" that the
// validation compares against.
std::string upperASCII(std::string s) {
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

// Accepts an IPv4 or IPv6 address in text form and nothing else, so a hostname fails both parses.
// No name lookup takes place.
bool isIPLiteral(const std::string& s) {
  // Sixteen bytes hold an IPv6 address, the larger of the two results inet_pton may write here.
  unsigned char buf[16];
  // inet_pton reads up to the first NUL, so a string with an embedded NUL would be judged by its
  // prefix alone; the search rejects such a string first.
  return s.find('\0') == std::string::npos &&
         (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1);
}

// Tests explicit ASCII ranges, so a byte of a multi-byte character fails and the size limit of 64
// counts characters and bytes alike.
bool validName(const std::string& name) {
  // The empty test is needed because all_of is true for an empty range, which would let an empty
  // name through.
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
           ch == '_' || ch == '-';
  });
}

// ---- requests ----

Request lbCreateRequest(const CreateOpts& o) {
  // The VIP is asked for by subnet alone, with no address in the body; the address and its port
  // are read later from the settled load balancer.
  return veskclient::OpenStack("POST", kLoadBalancersPath,
                               Object{{"loadbalancer", Object{{"name", o.name}, {"vip_subnet_id", o.subnet}}}});
}

// Takes the upper-cased protocol as its own argument, since the one in the options is still as the
// user typed it. The listener hangs off the load balancer id, while the pool in turn hangs off the
// listener id.
Request listenerRequest(const CreateOpts& o, const std::string& protocol, const std::string& lbID) {
  return veskclient::OpenStack("POST", kLBaaS + "listeners",
                               Object{{"listener", Object{{"name", o.name + "-listener"},
                                                          {"loadbalancer_id", lbID},
                                                          {"protocol", protocol},
                                                          {"protocol_port", o.port}}}});
}

// Names the listener as parent, so the listener's id must be known before this body can be built.
// The pool gets the same protocol as its listener.
Request poolRequest(const CreateOpts& o, const std::string& protocol, const std::string& listenerID) {
  return veskclient::OpenStack("POST", kLBaaS + "pools",
                               Object{{"pool", Object{{"name", o.name + "-pool"},
                                                      {"listener_id", listenerID},
                                                      {"protocol", protocol},
                                                      {"lb_algorithm", "SOURCE_IP_PORT"}}}});
}

// The OVN driver implements exactly one probe per protocol.
std::string monitorType(const std::string& protocol) { return protocol == "UDP" ? "UDP-CONNECT" : "TCP"; }

// Picks the probe from the listener protocol through monitorType, so a UDP listener gets
// "UDP-CONNECT" and a TCP one gets "TCP". Delay and timeout are in seconds.
Request monitorRequest(const CreateOpts& o, const std::string& protocol, const std::string& poolID) {
  Object monitor{{"name", o.name + "-monitor"},
                 {"pool_id", poolID},
                 {"type", monitorType(protocol)},
                 {"delay", o.healthCheckDelay.value_or(kHealthCheckDelay)},
                 {"timeout", o.healthCheckTimeout.value_or(kHealthCheckTimeout)},
                 {"max_retries", o.healthCheckRetries.value_or(kHealthCheckRetries)}};
  return veskclient::OpenStack("POST", kLBaaS + "healthmonitors", Object{{"healthmonitor", std::move(monitor)}});
}

// One request per address, all with the same member port and the VIP's own subnet. The fallback
// port 0 is not sent, because validateLBCreate has already refused members without a port in
// 1-65535.
Request memberRequest(const CreateOpts& o, const std::string& poolID, const std::string& address) {
  return veskclient::OpenStack("POST", memberPath(kLBaaS + "pools", poolID) + "/members",
                               Object{{"member", Object{{"address", address},
                                                        {"protocol_port", o.memberPort.value_or(0)},
                                                        {"subnet_id", o.subnet}}}});
}

// ---- validation and notes ----

void validateCreate(const CreateOpts& o, const std::string& protocol, const std::string& exposureName) {
  // Runs first so that a bad name is reported as a bad name; otherwise a name such as "" could
  // surface below as a hostname problem. An absent member port is passed as 0, which lies outside
  // the valid range and so fails when members are given.
  validateLBCreate(o.name, protocol, o.port, o.memberPort.value_or(0), o.members);
  // The monitor settings are checked just when a monitor will be created, so with
  // --health-check=false their values cannot stop the build.
  if (o.healthCheck) {
    if (o.healthCheckDelay.value_or(kHealthCheckDelay) < 1) {
      throw usageError("--health-check-delay must be at least 1 second");
    }
    if (o.healthCheckTimeout.value_or(kHealthCheckTimeout) < 1) {
      throw usageError("--health-check-timeout must be at least 1 second");
    }
    if (const int64_t retries = o.healthCheckRetries.value_or(kHealthCheckRetries); retries < 1 || retries > 10) {
      throw usageError("--health-check-retries must be within 1-10 — Octavia's own bound for max_retries");
    }
  }
  // What follows concerns publishing alone: an east-west load balancer may use UDP, and may have a
  // name that yields no hostname label.
  if (!o.internetFacing) return;
  if (protocol == "UDP") {
    throw usageError(
        "--internet-facing needs a TCP listener: the platform edge terminates TLS and forwards HTTPS to the load "
        "balancer, which a UDP listener cannot carry");
  }
  // A name such as "..." passes validName, but each dot becomes a dash and the dashes are trimmed
  // away, leaving an empty label.
  if (exposureName.empty()) {
    throw usageError(
        "--internet-facing derives the public hostname from --name, and this name has no letter or digit left once "
        "lower-cased and DNS-label-ified — pick a name with at least one");
  }
}

void adviseUnusedFlags(App& app, const CreateOpts& o, const std::string& protocol) {
  // An unused port is a note rather than an error, because a pool without members is a valid
  // result that can be filled later.
  if (o.members.empty() && o.memberPort) {
    app.note("--member-port is unused — no --member was given, so the pool starts empty");
  }
  if (!o.healthCheck) {
    const std::pair<bool, const char*> given[] = {{o.healthCheckDelay.has_value(), "health-check-delay"},
                                                  {o.healthCheckTimeout.has_value(), "health-check-timeout"},
                                                  {o.healthCheckRetries.has_value(), "health-check-retries"}};
    for (const auto& [was, flag] : given) {
      if (was) app.note("--" + std::string(flag) + " is unused — --health-check=false, so no monitor is created");
    }
  }
  // The combination is allowed, since the user may attach a group of their own; the note names the
  // protocol and port such a group must open.
  if (o.internetFacing && !o.manageSecurityGroup) {
    app.note(
        "--internet-facing does nothing reachable with --manage-security-group=false — the hostname will resolve "
        "and answer nothing until a group allowing " +
            protocol + "/" + std::to_string(o.port) + " is attached to the VIP port");
  }
}

// Counts the writes a real run would make, leaving out the polling reads and the external network
// lookup. With a monitor, two members and the managed security group the sum is 3 + 1 + 2 + 3 = 9,
// and --internet-facing makes it 11.
std::string dryRunNote(const CreateOpts& o) {
  // The base of 3 is the load balancer, the listener and the pool, which are created in each run
  // whatever the options.
  std::size_t calls = 3 + (o.healthCheck ? 1 : 0) + o.members.size();
  std::string later;
  if (o.manageSecurityGroup) {
    // Three writes for the security group: the group itself, its rule and the attachment to the
    // VIP port.
    calls += 3;
    later += ", and the security-group rule and the VIP-port attach carry the group and port ids";
  }
  if (o.internetFacing) {
    calls += 2;
    later += ", and the floating-IP and edge-exposure bodies carry the VIP port and address";
  }
  return "dry run shows the first of " + std::to_string(calls) +
         " calls; the listener, pool, health-monitor and member bodies carry ids Octavia has not assigned yet" + later;
}

// ---- the build ----

// The graph under construction: every step that fails before it has settled removes
// the load balancer again and reports what the removal achieved.
class Build {
 public:
  // Holds the app and client by reference, so both must outlive the Build. The id must not be
  // empty, because the rollback addresses the load balancer by it; createLoadBalancer guarantees
  // that.
  Build(App& app, const veskclient::Client& c, std::string lbID) : app_(app), c_(c), id_(std::move(lbID)) {}

  // Runs one named action and hands back whatever it returns. If the action throws a
  // std::exception, the rollback runs to its end first, and then a single error carries both the
  // original cause and the rollback's report. Use it just while removing the whole load balancer
  // is the right answer to a failure.
  template <typename F>
  auto step(const std::string& name, F&& fn) -> decltype(fn()) {
    app_.progress(name);
    try {
      return fn();
    } catch (const std::exception& e) {
      // A half-built graph is a VIP that balances nothing and costs quota: take it
      // down before saying what happened.
      const std::string report = lbRollback(app_, c_, id_);
      throw lbBuildFailed(name, e, report);
    }
  }

  // Goes through step, so a timeout or an ERROR status while waiting also takes the load balancer
  // down. Octavia refuses changes while a load balancer is in a pending state, which is why
  // createLB calls this between writes.
  Value wait(const std::string& name) {
    return step(name, [&] { return lbWait(app_, c_, id_, kLBSettleTimeout); });
  }

  // The created object under key, which must carry an id.
  Value create(const std::string& name, const Request& req, const std::string& key, const std::string& missing) {
    // The id check sits inside the step on purpose: an answer without an id throws here and is
    // rolled back like a failed request. Without the listener's or pool's id the next request
    // could not name its parent.
    return step(name, [&] {
      Value made = lbUnwrap(c_.Send(req), key);
      if (made.getString("id").empty()) throw std::runtime_error(missing);
      return made;
    });
  }

 private:
  App& app_;
  const veskclient::Client& c_;
  std::string id_;
};

// Sends the load balancer request; a failure that did not come from the service
// leaves it unknown whether a load balancer now exists.
std::string createLoadBalancer(const veskclient::Client& c, const Request& req, const std::string& name) {
  // Declared outside the try so the id can be read after it; a missing id is a different failure
  // from a failed send and gets its own message below.
  Value answer;
  try {
    answer = c.Send(req);
  } catch (const std::exception& e) {
    // The service answered with a refusal: nothing was made.
    if (auto* api = dynamic_cast<const veskclient::Error*>(&e); api && api->status() != 0) throw;
    // No rollback is possible here, as no id came back. The message therefore tells the user to
    // look for an orphan by name before retrying, since a second run could create a second load
    // balancer.
    throw lbFailure(e, "the create request for " + veskjson::Quote(name) + " failed in transport (" + e.what() +
                           "); whether Octavia accepted it before the connection died is not knowable from here — "
                           "run `vesk network lb list` and delete an orphan named " +
                           veskjson::Quote(name) + " before retrying, or the retry adds a second one");
  }
  const std::string id = lbUnwrap(answer, "loadbalancer").getString("id");
  // Guarantees the caller a non-empty id, on which the waits, the child requests and the rollback
  // path all depend.
  if (id.empty()) {
    throw failure(
        "the load balancer was accepted but Octavia returned no id, so nothing here can address it — not even a "
        "rollback; check `vesk network lb list` for an orphan named " +
        veskjson::Quote(name) + " before retrying");
  }
  return id;
}

void createLB(App& app, const CreateOpts& o) {
  const std::string protocol = upperASCII(o.protocol);
  // Computed even without --internet-facing, where it may be empty; validateCreate objects to an
  // empty one just when publishing was asked for.
  const std::string exposureName = lbExposureName(o.name);
  validateCreate(o, protocol, exposureName);
  adviseUnusedFlags(app, o, protocol);

  const Request create = lbCreateRequest(o);
  // Comes after validation, so a dry run still refuses bad options, and before the client is made,
  // so nothing is sent. The first request can be shown in full because it needs no id from the
  // service.
  if (app.dryRunRequest(create)) {
    app.note(dryRunNote(o));
    return;
  }
  veskclient::Client c = app.client();
  std::string externalNetwork;
  // Looked up before the first write, so a project without an external network fails while there
  // is still nothing to clean up.
  if (o.internetFacing) {
    app.progress("finding the external network");
    externalNetwork = externalNetworkID(c, "provider-network");
    if (externalNetwork.empty()) {
      throw failure(
          "--internet-facing needs an external (router:external) network to allocate the floating IP from, and this "
          "project sees none — nothing was created; create the load balancer without --internet-facing or ask the "
          "operator about the external network");
    }
  }

  app.progress("creating the load balancer");
  const std::string id = createLoadBalancer(c, create, o.name);
  // From this line until the members are added, a failure removes the load balancer. The client
  // above is declared first and so outlives the Build that refers to it.
  Build build(app, c, id);
  // The load balancer must settle before the listener can be added, and the same holds between the
  // later writes.
  build.wait("waiting for the load balancer to provision");
  const Value listener = build.create("creating the listener", listenerRequest(o, protocol, id), "listener",
                                      "Octavia returned no listener id");
  build.wait("waiting after the listener");
  const Value pool = build.create("creating the pool", poolRequest(o, protocol, listener.getString("id")), "pool",
                                  "Octavia returned no pool id");
  const std::string poolID = pool.getString("id");
  Value monitor;
  // Without a monitor there is no wait here; the pool's change is then covered by the wait before
  // the first member, or by the final settle if there are no members.
  if (o.healthCheck) {
    build.wait("waiting after the pool");
    monitor = build.create("creating the health monitor", monitorRequest(o, protocol, poolID), "healthmonitor",
                           "Octavia returned no health monitor id");
  }
  // Collects the created members for the output, in the order of the flags.
  Array members;
  for (std::size_t i = 0; i < o.members.size(); ++i) {
    const std::string which = std::to_string(i + 1) + " (" + o.members[i] + ")";
    // Waiting before rather than after each write means the first pass covers the pool or monitor
    // and later passes cover the previous member. The last member is covered by the final settle
    // below.
    build.wait("waiting before member " + which);
    // Uses step and not create: no later request refers to a member's id, so an answer without one
    // does not undo the build.
    members.push_back(build.step("adding member " + which, [&] {
      return lbUnwrap(c.Send(memberRequest(o, poolID, o.members[i])), "member");
    }));
  }

  // From here on the graph stands: nothing is removed, every failure says what exists.
  Value lb;
  try {
    app.progress("waiting for the load balancer to settle");
    // Calls lbWait directly, because build.wait would cascade-delete the finished graph on a
    // timeout. The value kept here is the settled load balancer, whose vip_port_id and vip_address
    // the later stages read.
    lb = lbWait(app, c, id, kLBSettleTimeout);
  } catch (const std::exception& e) {
    throw lbFailure(e, std::string("the load balancer and everything under it were created, but it did not settle: ") +
                           e.what() + " — nothing was removed; check `vesk network lb get " + id + "`");
  }
  // The settled load balancer goes into the output, not the create answer, so the status shown is
  // the one after the whole build.
  Object result{{"loadbalancer", lb}, {"listener", listener}, {"pool", pool}, {"members", std::move(members)}};
  if (o.healthCheck) result.set("healthmonitor", monitor);

  // Done before publishing, so the hostname is not created for a VIP whose listener port could not
  // be opened. A failure here ends the command and leaves the graph standing.
  if (o.manageSecurityGroup) {
    try {
      app.progress("opening " + protocol + "/" + std::to_string(o.port) + " in the listener security group");
      Value group = lbSecureListener(c, id, lb, o.name, protocol, o.port);
      app.note(lbSecuredNote(group, protocol, o.port));
      result.set("security_group", std::move(group));
    } catch (const CliError& e) {
      // When publishing was also asked for, the error is extended to say that it did not happen;
      // otherwise the original error goes on unchanged.
      if (o.internetFacing) throw lbNotPublished(e);
      throw;
    }
  } else {
    app.note(lbUnsecuredNote(o.name, protocol, o.port, lb.getString("vip_port_id")));
  }

  // Reached when the security group step succeeded or was switched off by its flag.
  if (o.internetFacing) {
    app.progress("publishing the load balancer on the edge");
    LBPublished published = lbPublish(c, id, lb, exposureName, o.port, externalNetwork);
    // Must come before the two moves below, since the note reads the floating IP address and the
    // hostname out of the same object.
    app.note(lbPublishedNote(o.name, id, lb, published, o.port, protocol));
    result.set("floatingip", std::move(published.floatingip));
    result.set("exposure", std::move(published.exposure));
  } else {
    app.note(lbEastWestNote(lb, protocol));
  }
  if (o.members.empty()) app.note("the pool is empty, so the VIP will refuse traffic until a member is added");
  if (!o.healthCheck) {
    app.note(
        "no health monitor, at your request — nothing measures these members, so a dead one keeps receiving its "
        "share of traffic until someone notices");
  }
  app.render(Value(std::move(result)));
}

}  // namespace

// Expects the protocol already in upper case: "tcp" would be refused here. The checks need no
// network access, and each failure is a usage error thrown before anything has been created.
void validateLBCreate(const std::string& name, const std::string& protocol, int64_t port, int64_t memberPort,
                      const std::vector<std::string>& members) {
  if (!validName(name)) {
    throw usageError("--name " + veskjson::Quote(name) +
                     " must be 1-64 characters of letters, digits, dot, dash or underscore");
  }
  if (protocol != "TCP" && protocol != "UDP") {
    throw usageError("--protocol " + veskjson::Quote(protocol) +
                     " is not supported: the OVN provider driver is L4 only, so TCP or UDP — an HTTPS listener does "
                     "not exist here and TLS terminates on the backends");
  }
  if (port < 1 || port > 65535) throw usageError("--port must be within 1-65535");
  // The member port matters just when there are members, so an empty list ends the checks and a
  // port of 0 is accepted with it.
  if (members.empty()) return;
  if (memberPort < 1 || memberPort > 65535) {
    throw usageError("--member-port must be within 1-65535 and is required with --member");
  }
  if (members.size() > kLBMaxMembers) {
    throw usageError(std::to_string(members.size()) + " members is more than this command will build in one call (" +
                     std::to_string(kLBMaxMembers) +
                     "): each member is a separate serialised write, and a batch that times out halfway is the "
                     "half-built graph this command exists to avoid — create the load balancer with fewer members "
                     "and add the rest against the pool");
  }
  std::set<std::string> seen;
  for (const std::string& m : members) {
    if (!isIPLiteral(m)) {
      throw usageError("--member " + veskjson::Quote(m) +
                       " is not an IP address: Octavia addresses members by literal address, never by name, so a "
                       "hostname is rejected upstream");
    }
    if (!seen.insert(m).second) {
      throw usageError("--member " + m + " is given twice, and every member shares port " + std::to_string(memberPort) +
                       " — Octavia refuses the duplicate address:port with a 409 partway through the build");
    }
  }
}

// Polls the load balancer until its provisioning_status is ACTIVE and returns the object read.
// ERROR and DELETED end the wait early, and running out of time ends it with the last status seen.
// It does no cleanup itself: the caller decides whether a failure means a rollback, as in Build,
// or just a report.
Value lbWait(App& app, const veskclient::Client& c, const std::string& id, std::chrono::nanoseconds timeout) {
  veskwait::Spec s;
  s.what = "load balancer " + id;
  // The request is built once and captured by value, while the client is captured by reference;
  // that is fine because the poll finishes before this function returns.
  s.fetch = [&c, read = lbGetRequest(id)] { return std::optional<Value>(lbUnwrap(c.Send(read), "loadbalancer")); };
  s.isNotFound = lbNotFound;
  s.statusOf = [](const Value& v) { return v.getString("provisioning_status"); };
  s.target = {"ACTIVE"};
  s.failure = {"ERROR", "DELETED"};
  s.interval = kLBPollInterval;
  s.timeout = timeout;
  try {
    // The two poll errors are turned into messages that name the load balancer, because callers
    // paste this text into their own error. Other exceptions pass through as they are.
    return *veskwait::Poll(s, app.waitTimer(), app.pollProgress()).object;
  } catch (const veskwait::ErrState& e) {
    throw std::runtime_error("load balancer " + id + " went to provisioning_status " + e.status() +
                             "; Octavia will not accept further writes on it");
  } catch (const veskwait::ErrTimeout& e) {
    throw std::runtime_error("load balancer " + id + " was still " +
                             (e.status().empty() ? std::string("in an unreported state") : e.status()) + " after " +
                             veskwait::FormatDuration(e.after()));
  }
}

// Turns a failed delete into report text instead of throwing, so that Build::step can still put
// the original failure first. The wait before the delete gives a pending load balancer time to
// settle, since Octavia refuses to delete one that is still changing.
std::string lbRollback(App& app, const veskclient::Client& c, const std::string& id) {
  app.progress("rolling back: removing load balancer " + id);
  try {
    lbWait(app, c, id, kLBRollbackWait);
  } catch (const std::exception&) {
    // The delete is tried whatever the wait saw: a load balancer in ERROR still deletes.
  }
  try {
    // The cascade removes listener, pool, monitor and members in one call, so the rollback need
    // not know how far the build got.
    c.Send(lbCascadeDeleteRequest(id));
    return "rolled back: load balancer " + id + " deleted with everything under it (cascade)";
  } catch (const std::exception& e) {
    // Already gone is the wanted end state, so it is reported as a completed rollback.
    if (lbNotFound(e)) return "rolled back: load balancer " + id + " was already gone";
    return "ROLLBACK INCOMPLETE — load balancer " + id +
           " is STILL THERE (billed, against quota); remove it by hand with `vesk network lb delete " + id +
           " --yes` (" + e.what() + ")";
  }
}

// Joins step, cause and rollback report into one line, for example "creating the pool failed:
// (cause) — rolled back: load balancer (id) deleted with everything under it (cascade)".
CliError lbBuildFailed(const std::string& step, const std::exception& cause, const std::string& report) {
  return lbFailure(cause, step + " failed: " + cause.what() + " — " + report);
}

// Keeps the code and status that errAPI derives from the cause and replaces just the message, so
// the fuller text does not hide what kind of failure it was. The exit code is 1 in each case.
CliError lbFailure(const std::exception& cause, std::string message) {
  const CliError mapped = errAPI(cause);
  return CliError(1, {mapped.payload().code, std::move(message), mapped.payload().status});
}

cmdtree::Command lbCreateCmd(App& app) {
  // Shared ownership keeps the options alive after this function returns: the flags hold raw
  // pointers into the struct, and the run callback holds a copy of the shared pointer. The app is
  // captured by reference and must outlive the command.
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command(
             "create",
             "Create a load balancer with its listener, pool, health monitor, members and listener security group "
             "(tier 1); --internet-facing publishes it")
      .longHelp(
          "Build a working layer-4 load balancer in one command: the load balancer with its VIP on --subnet,\n"
          "one listener, one pool (SOURCE_IP_PORT, the only algorithm the OVN driver implements), a health\n"
          "monitor whose probe follows --protocol, and the members, each on --member-port on --subnet. Every\n"
          "write waits for the previous one to settle; if a step fails before the graph has settled, the\n"
          "load balancer is removed again (cascade) and the error says precisely what survived.\n"
          "\n"
          "Once the graph has settled, a {name}-lb security group opens --protocol/--port on the VIP port\n"
          "(the project's default group allows no inbound) and, with --internet-facing, a floating IP and an\n"
          "edge exposure publish it. Failures there keep the load balancer, which works east-west.\n"
          "\n"
          "The VIP answers east-west only, from inside the project's networks; traffic passes at layer 4 and\n"
          "TLS, if any, terminates on the members. Several listeners or mixed ports are outside this command:\n"
          "use the load-balancing API directly, or the platform's Terraform resource for load balancers.")
      .example(
          "  vesk network lb create --name web --subnet <subnet-id> --port 80 --member-port 8080 \\\n"
          "      --member 10.0.0.11 --member 10.0.0.12\n"
          "  vesk network lb create --name shop --subnet <subnet-id> --port 443 --member-port 8443 \\\n"
          "      --member 10.0.0.21 --internet-facing")
      .noArgs()
      .flag(&o->name, "name", "load balancer name (required; letters, digits, dot, dash, underscore, max 64)",
            cmdtree::Required)
      .flag(&o->subnet, "subnet", "tenant subnet id the VIP is allocated on (required; the members are expected on it too)",
            cmdtree::Required)
      .completeFlag("subnet", subnetValues(app))
      .flag(&o->protocol, "protocol",
            "tcp|udp — the OVN driver is L4 only (no HTTP/HTTPS listener, no TLS termination)")
      .completeFlag("protocol", cmdtree::Values({{"tcp", ""}, {"udp", ""}}))
      .flag(&o->port, "port", "port clients connect to on the VIP (required, 1-65535)", cmdtree::Required)
      .flag(&o->memberPort, "member-port", "port the backends listen on (required with --member, 1-65535)")
      .flag(&o->members, "member", "backend IP ADDRESS on --subnet (never a hostname); repeat for several",
            cmdtree::Verbatim)
      .flag(&o->healthCheck, "health-check",
            "create a health monitor on the pool (default on, the AWS posture); =false means a dead member keeps "
            "receiving traffic")
      .flag(&o->healthCheckDelay, "health-check-delay", "seconds between health probes")
      .flag(&o->healthCheckTimeout, "health-check-timeout", "seconds before one probe counts as failed")
      .flag(&o->healthCheckRetries, "health-check-retries",
            "consecutive failures before a member leaves rotation (1-10; successes to rejoin)")
      .flag(&o->internetFacing, "internet-facing",
            "also put a floating IP on the VIP and publish it through the platform edge as "
            "https://{name}-{tenant-slug}.edge.vesk.cloud (TCP only; 'pending' until the edge syncs; internal-CA "
            "certificate today); default off = east-west only")
      .flag(&o->manageSecurityGroup, "manage-security-group",
            "create a {name}-lb security group allowing --protocol on --port from 0.0.0.0/0 and attach it to the VIP "
            "port, beside whatever is already there (default on); =false leaves the VIP on the project's default "
            "group, which allows no inbound, so it REFUSES traffic on the listener port until you attach a group "
            "yourself")
      .run([&app, o] { createLB(app, *o); });
}

}  // namespace veskcmd
