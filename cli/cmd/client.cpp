// Obtaining a gateway client: the credential of this run, then the HTTPS client.
#include <chrono>

#include "cmd/app.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Completion must never keep a shell waiting.
constexpr std::chrono::milliseconds kCompletionTimeout{3000};

// Tests shorten the request time limit through this setting instead of waiting a minute.
std::chrono::milliseconds requestTimeout(const Env& env) {
  const int64_t ms = envInt(env, "VESK_TEST_REQUEST_TIMEOUT_MS", 0);
  return std::chrono::milliseconds(ms > 0 ? ms : 0);
}

}  // namespace

veskclient::Client App::client() {
  const std::string token = resolveAuth();
  return viaErrAPI([&] {
    return veskclient::Client::New(ctx.apiURL, ctx.factoryURL, ctx.billingURL, ctx.caCert, token, project,
                                   requestTimeout(env_));
  });
}

veskclient::Client App::completionClient() {
  const std::string token = resolveAuth();
  return veskclient::Client::New(ctx.apiURL, ctx.factoryURL, ctx.billingURL, ctx.caCert, token, project,
                                 kCompletionTimeout);
}

std::vector<cmdtree::Candidate> App::completeIDs(std::string_view servicePath, std::string_view listKey) {
  std::vector<cmdtree::Candidate> out;
  try {
    veskclient::Client c = completionClient();
    Value list = veskout::UnwrapList(c.OpenStack("GET", firstPagePath(servicePath)), listKey);
    if (!list.isArray()) return out;
    for (const Value& item : list.asArray()) {
      std::string id = item.getString("id");
      if (id.empty()) id = item.getString("name");
      if (!id.empty()) out.push_back({id, item.getString("name")});
    }
  } catch (...) {
    // Completion is a convenience: a failure offers nothing rather than an error.
  }
  return out;
}

}  // namespace veskcmd
