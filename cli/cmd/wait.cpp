// Waiting for a resource to settle: the table of waits, the helpers mutating
// commands call after their request, and `vesk wait`.
#include <ostream>

#include "cmd/app.hpp"
#include "cmd/families.hpp"
#include "cmd/waits.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

using namespace std::chrono_literals;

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

// On a terminal a wait shows one line of progress on standard error and clears it
// when it ends; on a pipe it prints nothing.
class ProgressLine {
 public:
  ProgressLine(App& app, std::string what) : app_(app), what_(std::move(what)), on_(isTerminal(app.streams.errFd)) {}
  ~ProgressLine() {
    if (on_ && shown_) app_.err() << "\r\033[K" << std::flush;
  }
  veskwait::Progress callback() {
    if (!on_) return {};
    return [this](const std::string& state, veskwait::Duration elapsed) {
      shown_ = true;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
      app_.err() << "\r\033[Kvesk: waiting for " << what_ << " — " << (state.empty() ? "…" : state) << " ("
                 << veskwait::FormatDuration(secs) << ")" << std::flush;
    };
  }

 private:
  App& app_;
  std::string what_;
  bool on_;
  bool shown_ = false;
};

}  // namespace

veskwait::Spec waitSpec(veskclient::Client& c, const std::string& kind, const std::string& id, const std::string& state) {
  veskwait::Spec s;
  s.isNotFound = isNotFound;
  s.statusOf = [](const Value& v) { return v.getString("status"); };
  auto openStackFetch = [&c](std::string path) {
    return [&c, path]() { return openStackResource(c.OpenStack("GET", path, std::nullopt)); };
  };
  if (kind == "vm" || kind == "server" || kind == "instance") {
    s.what = "instance " + id;
    s.fetch = openStackFetch("compute/v2.1/servers/" + id);
    if (state == "active") {
      s.target = {"ACTIVE"};
      s.failure = {"ERROR", "DELETED"};
      return s;
    }
    if (state == "deleted") {
      s.failure = {"ERROR"};
      s.wantGone = true;
      return s;
    }
  } else if (kind == "volume") {
    s.what = "volume " + id;
    s.fetch = openStackFetch("volume/v3/volumes/" + id);
    if (state == "available") {
      s.target = {"available"};
      s.failure = {"error", "error_deleting"};
      return s;
    }
    if (state == "deleted") {
      s.failure = {"error_deleting"};
      s.wantGone = true;
      return s;
    }
  } else if ((kind == "lb" || kind == "loadbalancer") && state == "active") {
    s.what = "load balancer " + id;
    s.fetch = openStackFetch("load-balancer/v2.0/lbaas/loadbalancers/" + id);
    s.statusOf = [](const Value& v) { return v.getString("provisioning_status"); };
    s.target = {"ACTIVE"};
    s.failure = {"ERROR", "DELETED"};
    return s;
  } else if (kind == "cluster" && state == "ready") {
    s.what = "cluster " + id;
    s.fetch = [&c, id]() -> std::optional<Value> {
      Value v = c.Factory("GET", "/v1/clusters/" + id, std::nullopt);
      if (!v.isObject()) return std::nullopt;
      return v;
    };
    s.statusOf = [](const Value& v) { return v.getString("phase"); };
    s.target = {"ready"};
    s.failure = {"failed", "error"};
    return s;
  }
  throw usageError("no such wait: " + kind + " --for " + state +
                   " (try vm --for active|deleted, volume --for available|deleted, lb --for active, cluster --for ready)");
}

veskwait::Outcome runWait(App& app, const veskwait::Spec& spec) {
  ProgressLine progress(app, spec.what);
  try {
    return veskwait::Poll(spec, veskwait::Timer::Real(), progress.callback());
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

void waitAfter(App& app, veskclient::Client& c, const std::string& kind, const std::string& id, const std::string& state) {
  veskwait::Spec s = waitSpec(c, kind, id, state);
  s.interval = 2s;
  s.timeout = 300s;
  runWait(app, s);
}

void waitResource(App& app, veskclient::Client& c, const std::string& servicePath, const std::string& key,
                  const std::string& what, std::set<std::string> target, std::set<std::string> failure, bool wantGone,
                  veskwait::Duration timeout) {
  veskwait::Spec s;
  s.what = what;
  s.fetch = [&c, servicePath, key]() -> std::optional<Value> {
    Value v = c.OpenStack("GET", servicePath, std::nullopt);
    if (!v.isObject()) return std::nullopt;
    if (const Value* m = v.get(key); m && m->isObject()) return *m;
    return v;
  };
  s.wantGone = wantGone;
  s.isNotFound = isNotFound;
  s.statusOf = [](const Value& v) { return v.getString("status"); };
  s.target = std::move(target);
  s.failure = std::move(failure);
  s.interval = 2s;
  s.timeout = timeout;
  runWait(app, s);
}

void waitBackupAvailable(App& app, veskclient::Client& c, const std::string& id) {
  waitResource(app, c, "volume/v3/backups/" + id, "backup", "backup " + id, {"available"},
               {"error", "error_restoring", "error_deleting"}, false, 300s);
}

namespace {

struct WaitOpts {
  std::vector<std::string> args;
  std::string state;
  cmdtree::Duration timeout = 5min;
  cmdtree::Duration interval = 2s;
};

void waitCommand(App& app, const WaitOpts& o) {
  if (o.state.empty()) {
    throw usageError("--for is required (e.g. --for active, --for deleted, --for available, --for ready)");
  }
  veskclient::Client c = app.client();
  const std::string& id = o.args[1];
  veskwait::Spec s = waitSpec(c, lowerASCII(o.args[0]), id, lowerASCII(o.state));
  s.interval = o.interval;
  s.timeout = o.timeout;
  veskwait::Outcome out = runWait(app, s);
  if (out.object) {
    app.render(*out.object);
  } else {
    app.render(Object{{"state", "deleted"}, {"id", id}});
  }
}

}  // namespace

cmdtree::Command waitCmd(App& app) {
  auto o = std::make_shared<WaitOpts>();
  return cmdtree::Command("wait <resource> <id> --for <state>", "Wait for a resource to reach a state")
      .longHelp(
          "Poll a resource until it reaches a state. Supported waits:\n"
          "  vm <id> --for active|deleted\n"
          "  volume <id> --for available|deleted\n"
          "  lb <id> --for active\n"
          "  cluster <name> --for ready\n"
          "\n"
          "Exit 0 when it arrives, 4 on timeout, 5 when the resource enters an error state.")
      .exactArgs(2)
      .bindArgs(&o->args)
      .flag(&o->state, "for", "target state: active|deleted|available|ready")
      .flag(&o->timeout, "timeout", "give up after this long (exit 4)")
      .flag(&o->interval, "interval", "poll interval")
      .run([&app, o] { waitCommand(app, *o); });
}

}  // namespace veskcmd
