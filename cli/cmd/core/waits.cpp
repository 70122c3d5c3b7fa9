// Waiting for a resource to settle: the table of waits by kind and state, and the
// waits mutating commands run once their request succeeded.
#include <algorithm>

#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmdtree/command.hpp"
#include "text/text.hpp"
#include "veskclient/veskclient.hpp"
#include "veskwait/poll.hpp"

namespace veskcmd {

namespace {

using veskclient::Service;

// One wait: the kinds that name the resource, the state asked for, and how to read
// the resource and judge its state.
struct WaitRow {
  std::vector<std::string> kinds;
  std::string state;
  std::string what;  // the resource in messages, followed by the id
  Service service;
  std::string collection;  // the read's path is the id's member of it
  std::string statusField;
  std::set<std::string> target, failure;
  bool wantGone;
};

const WaitRow kWaits[] = {
    {{"vm", "server", "instance"}, "active", "instance ", Service::OpenStack, kServersPath, "status",
     {"ACTIVE"}, {"ERROR", "DELETED"}, false},
    {{"vm", "server", "instance"}, "deleted", "instance ", Service::OpenStack, kServersPath, "status", {},
     {"ERROR"}, true},
    {{"volume"}, "available", "volume ", Service::OpenStack, kVolumesPath, "status", {"available"},
     {"error", "error_deleting"}, false},
    {{"volume"}, "deleted", "volume ", Service::OpenStack, kVolumesPath, "status", {}, {"error_deleting"}, true},
    {{"lb", "loadbalancer"}, "active", "load balancer ", Service::OpenStack, "load-balancer/v2.0/lbaas/loadbalancers",
     "provisioning_status", {"ACTIVE"}, {"ERROR", "DELETED"}, false},
    {{"cluster"}, "ready", "cluster ", Service::Factory, "/v1/clusters", "phase", {"ready"}, {"failed", "error"}, false},
};

bool isNotFound(const std::exception& e) {
  auto* api = dynamic_cast<const veskclient::Error*>(&e);
  return api && api->status() == 404;
}

// The resource inside an OpenStack answer: the first of "server", "volume" and
// "loadbalancer" that holds an object, else the answer itself when it is one.
std::optional<Value> openStackResource(const Value& v) {
  if (!v.isObject()) return std::nullopt;
  for (const char* key : {"server", "volume", "loadbalancer"}) {
    if (const Value* m = v.get(key); m && m->isObject()) return *m;
  }
  return v;
}

}  // namespace

veskwait::Spec App::waitSpec(veskclient::Client& c, const std::string& kind, const std::string& id,
                             const std::string& state) const {
  for (const WaitRow& row : kWaits) {
    if (row.state != state || std::find(row.kinds.begin(), row.kinds.end(), kind) == row.kinds.end()) continue;
    // The id is one path segment whatever it holds, so a wait never reads another
    // resource than the one named.
    const Request read{row.service, "GET", memberPath(row.collection, id), "", std::nullopt};
    veskwait::Spec s;
    s.what = row.what + id;
    if (row.service == Service::OpenStack) {
      s.fetch = [&c, read] { return openStackResource(c.Send(read)); };
    } else {
      s.fetch = [&c, read]() -> std::optional<Value> {
        Value v = c.Send(read);
        if (!v.isObject()) return std::nullopt;
        return v;
      };
    }
    s.wantGone = row.wantGone;
    s.isNotFound = isNotFound;
    s.statusOf = [field = row.statusField](const Value& v) { return v.getString(field); };
    s.target = row.target;
    s.failure = row.failure;
    return s;
  }
  throw usageError("no such wait: " + kind + " --for " + state +
                   " (try vm --for active|deleted, volume --for available|deleted, lb --for active, cluster --for ready)");
}

vesksys::Clock App::waitTimer() const { return vesksys::Clock::Scaled(clock_, timeScale); }

veskwait::Outcome App::runWait(const veskwait::Spec& spec) {
  progress("waiting for " + spec.what);
  try {
    return veskwait::Poll(spec, waitTimer(), pollProgress());
  } catch (const veskwait::ErrTimeout& e) {
    throw CliError(4, {"timeout", e.what(), 0});
  } catch (const veskwait::ErrState& e) {
    throw CliError(5, {"error_state", e.what(), 0});
  } catch (const CliError&) {
    throw;
  } catch (const std::exception& e) {
    throw errAPI(e);
  }
}

void App::waitAfter(veskclient::Client& c, const std::string& kind, const std::string& id, const std::string& state) {
  veskwait::Spec s = waitSpec(c, kind, id, state);
  s.interval = waitInterval;
  s.timeout = waitTimeout;
  runWait(s);
}

void App::waitResource(veskclient::Client& c, const ResourceWait& w) {
  veskwait::Spec s;
  s.what = w.what;
  s.fetch = [&c, read = veskclient::OpenStack("GET", w.path), key = w.key]() -> std::optional<Value> {
    Value v = c.Send(read);
    if (!v.isObject()) return std::nullopt;
    if (const Value* m = v.get(key); m && m->isObject()) return *m;
    return v;
  };
  s.wantGone = w.untilGone;
  s.isNotFound = isNotFound;
  s.statusOf = [](const Value& v) { return v.getString("status"); };
  s.target = w.target;
  s.failure = w.failure;
  s.interval = waitInterval;
  s.timeout = waitTimeout;
  runWait(s);
}

void App::waitBackupAvailable(veskclient::Client& c, const std::string& id) {
  waitResource(c, {.path = memberPath(kBackupsPath, id),
                   .key = "backup",
                   .what = "backup " + id,
                   .target = {"available"},
                   .failure = {"error", "error_restoring", "error_deleting"}});
}

}  // namespace veskcmd

namespace veskcmd {

namespace {

// Where the resources a wait can name are listed, by the collection its read goes to.
struct WaitList {
  std::string collection;
  Request list;
  std::string listKey;
};

std::vector<WaitList> waitLists() {
  return {{kServersPath, veskclient::OpenStack("GET", kServerListPath), "servers"},
          {kVolumesPath, veskclient::OpenStack("GET", kVolumeListPath), "volumes"},
          {"load-balancer/v2.0/lbaas/loadbalancers",
           veskclient::OpenStack("GET", "load-balancer/v2.0/lbaas/loadbalancers"), "loadbalancers"},
          {"/v1/clusters", veskclient::Factory("GET", "/v1/clusters"), "clusters"}};
}

const WaitRow* waitRowOf(const std::string& kind) {
  for (const WaitRow& row : kWaits) {
    if (std::find(row.kinds.begin(), row.kinds.end(), kind) != row.kinds.end()) return &row;
  }
  return nullptr;
}

}  // namespace

cmdtree::CompletionHook App::waitArgCompletion() {
  return [this](const cmdtree::CompletionRequest& r) {
    std::vector<cmdtree::Candidate> out;
    if (r.args.empty()) {
      std::set<std::string> seen;
      for (const WaitRow& row : kWaits) {
        for (const std::string& kind : row.kinds) {
          if (seen.insert(kind).second) out.push_back({kind, row.what.substr(0, row.what.size() - 1)});
        }
      }
      return out;
    }
    const WaitRow* row = r.args.size() == 1 ? waitRowOf(vesktext::Lower(r.args[0])) : nullptr;
    if (!row) return out;
    for (const WaitList& l : waitLists()) {
      if (l.collection != row->collection) continue;
      try {
        out = listCandidates(l.list, l.listKey)(completionClient());
      } catch (const std::exception&) {
        // Completion offers what it can read, else nothing.
      }
    }
    return out;
  };
}

cmdtree::CompletionHook App::waitStateCompletion() {
  return [](const cmdtree::CompletionRequest& r) {
    std::vector<cmdtree::Candidate> out;
    const std::string kind = r.args.empty() ? std::string() : vesktext::Lower(r.args[0]);
    std::set<std::string> seen;
    for (const WaitRow& row : kWaits) {
      const bool forKind = std::find(row.kinds.begin(), row.kinds.end(), kind) != row.kinds.end();
      if ((kind.empty() || forKind) && seen.insert(row.state).second) out.push_back({row.state, ""});
    }
    return out;
  };
}

}  // namespace veskcmd
