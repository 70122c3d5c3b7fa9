// Reaching the platform: the gateway client of a run, the base URLs its requests go
// to, OpenStack lists page by page, and shell completion from those lists.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/core/root.hpp"
#include "cmdtree/command.hpp"
#include "veskapi/http.hpp"
#include "veskclient/paging.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Completion must never keep a shell waiting: one request may take this long, and no
// further page is asked for once the budget of the whole walk is spent.
constexpr std::chrono::milliseconds kCompletionTimeout{3000};
constexpr std::chrono::milliseconds kCompletionBudget{1000};

// Tests shorten the request time limit through this setting instead of waiting a minute.
std::chrono::milliseconds requestTimeout(const Env& env) {
  const int64_t ms = envInt(env, "VESK_TEST_REQUEST_TIMEOUT_MS", 0);
  return std::chrono::milliseconds(ms > 0 ? ms : 0);
}

// And the cap on an answer's body, so that the oversized answer costs them kilobytes.
std::size_t bodyCap(const Env& env) {
  const int64_t bytes = envInt(env, "VESK_TEST_MAX_BODY_BYTES", 0);
  return bytes > 0 ? static_cast<std::size_t>(std::min<int64_t>(bytes, veskclient::kMaxBodyBytes))
                   : veskclient::kMaxBodyBytes;
}

bool leaveToExit = false;

// What the run is done with but leaves to the end of the process; never freed.
std::vector<Value>& retired() {
  static auto* const kept = new std::vector<Value>;
  return *kept;
}

// The first page of an OpenStack list: its query gains "limit=" and the page size.
Request firstPage(std::string_view servicePath) {
  Request r = veskclient::OpenStack("GET", std::string(servicePath));
  r.query = "limit=" + std::to_string(kPageSize);
  return r;
}

}  // namespace

std::string memberPath(const std::string& collection, std::string_view id) {
  if (id.empty()) throw usageError("an empty id or name names no resource");
  return collection + "/" + veskapi::PathEscape(id);
}

veskclient::Client App::client() {
  const std::string token = resolveAuth();
  return viaErrAPI([&] {
    return veskclient::Client::New(ctx.apiURL, ctx.factoryURL, ctx.billingURL, ctx.caCert, token, project,
                                   requestTimeout(env_), bodyCap(env_));
  });
}

veskclient::Client App::completionClient() {
  const std::string token = resolveAuth();
  return veskclient::Client::New(ctx.apiURL, ctx.factoryURL, ctx.billingURL, ctx.caCert, token, project,
                                 kCompletionTimeout);
}

veskclient::Endpoints App::endpoints() const { return {ctx.apiURL, ctx.factoryURL, ctx.billingURL}; }

namespace {

// The page of a list after marker (the first page when marker is empty).
Request pageAfter(const Request& first, const std::string& marker) {
  Request page = first;
  if (!marker.empty()) page.query += "&marker=" + veskapi::QueryEscape(marker);
  return page;
}

// The next page of a list, fetched on a thread of its own while the current one is
// decoded and handed on, so that decoding hides behind the transfer. Nothing else uses
// the client meanwhile; an answer or failure nobody takes is dropped.
class PageAhead {
 public:
  PageAhead(const veskclient::Client& c, Request r, std::string marker)
      : marker_(std::move(marker)), thread_([this, &c, r = std::move(r)] {
          try {
            answer_ = c.Fetch(r);
          } catch (...) {
            error_ = std::current_exception();
          }
        }) {}
  PageAhead(const PageAhead&) = delete;
  PageAhead& operator=(const PageAhead&) = delete;
  ~PageAhead() {
    if (thread_.joinable()) thread_.join();
  }

  const std::string& marker() const { return marker_; }
  // The answer, or the failure the request met, as a request made now would give it.
  veskclient::Client::Answer take() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
    return std::move(answer_);
  }

 private:
  std::string marker_;
  veskclient::Client::Answer answer_;
  std::exception_ptr error_;
  std::thread thread_;  // last: it starts once the rest is in place
};

// Walks an OpenStack list page by page, the last id of a page the marker of the next,
// handing each page's items (cut to cap in all) to onPage until it answers false.
// With readAhead the next page is asked for before this one is decoded when a quick
// read of its text shows it will be wanted (a full page, under the cap, a new last id);
// the decoded page must then agree, or that answer is dropped and the page asked for
// again. Without, no page is asked for before onPage has said it wants one.
void walkPages(const veskclient::Client& c, std::string_view servicePath, std::string_view listKey,
               std::size_t cap, bool readAhead, const std::function<bool(Value& items)>& onPage) {
  // Ask for a full page even under --max-items: the page size is fixed, the cap trims what comes back.
  const Request first = firstPage(servicePath);
  std::size_t seen = 0;
  std::string marker;
  veskclient::Client::Answer answer = c.Fetch(first);
  for (;;) {
    std::optional<PageAhead> ahead;
    const veskclient::PagePeek peek = readAhead ? veskclient::PeekPage(answer.body, listKey) : veskclient::PagePeek{};
    if (readAhead && peek.lastID && !peek.lastID->empty() && *peek.lastID != marker &&
        peek.items >= static_cast<std::size_t>(kPageSize) && cap - seen > peek.items) {
      try {
        ahead.emplace(c, pageAfter(first, *peek.lastID), *peek.lastID);
      } catch (const std::system_error&) {
        // No thread to spare: the page is asked for in turn.
      }
    }
    Value items = veskout::UnwrapList(veskclient::Client::Decode(answer), listKey);
    if (!items.isArray()) break;
    Array& got = items.asArray();
    const std::size_t n = got.size();
    std::string next;
    if (n > 0) next = got.back().getString("id");
    if (got.size() > cap - seen) got.resize(cap - seen);
    seen += got.size();
    if (!onPage(items)) break;
    if (n < static_cast<std::size_t>(kPageSize) || seen >= cap) break;
    // A server that ignores the marker would repeat its last id: stop rather than loop.
    if (next.empty() || next == marker) break;
    marker = std::move(next);
    if (ahead && ahead->marker() == marker) {
      answer = ahead->take();
    } else {
      ahead.reset();
      answer = c.Fetch(pageAfter(first, marker));
    }
  }
}

}  // namespace

void App::eachPage(veskclient::Client& c, std::string_view servicePath, std::string_view listKey,
                   const std::function<void(Value& items)>& onPage) {
  const std::size_t cap = maxItems > 0 ? static_cast<std::size_t>(maxItems) : SIZE_MAX;
  walkPages(c, servicePath, listKey, cap, true, [&](Value& items) {
    onPage(items);
    return true;
  });
}

Value App::listAllPages(veskclient::Client& c, std::string_view servicePath, std::string_view listKey) {
  if (noPaginate) return veskout::UnwrapList(c.Send(veskclient::OpenStack("GET", std::string(servicePath))), listKey);
  Array result;
  eachPage(c, servicePath, listKey, [&](Value& items) {
    for (auto& e : items.asArray()) result.push_back(std::move(e));
  });
  return Value(std::move(result));
}

void App::osList(std::string_view servicePath, std::string_view listKey, const std::vector<Column>& columns) {
  watchRun([&] {
    veskclient::Client c = client();
    // Written as it is, a long list is held as its output text, page by page, never as
    // one tree: a fraction of the memory. Nothing is written before the walk ends.
    if (query.empty() && !noPaginate && veskout::ListWriter::Streams(format)) {
      veskout::ListWriter list(format);
      eachPage(c, servicePath, listKey, [&](Value& items) { viaErrAPI([&] { list.add(items); }); });
      viaErrAPI([&] { list.finish(out()); });
      return;
    }
    Value list = listAllPages(c, servicePath, listKey);
    render(list, columns);
    // Under --watch every round would add one.
    if (leaveToExit && watch <= 0) retired().push_back(std::move(list));
  });
}

void App::osGet(const std::string& collection, std::string_view id, std::string_view key) {
  const Request req = veskclient::OpenStack("GET", memberPath(collection, id));
  watchRun([&] {
    veskclient::Client c = client();
    render(veskout::UnwrapList(c.Send(req), key));
  });
}

void App::showListed(const Request& list, std::string_view listKey, std::string_view idMember, std::string_view id,
                     std::string_view what) {
  watchRun([&] {
    veskclient::Client c = client();
    const Value items = veskout::UnwrapList(c.Send(list), listKey);
    if (items.isArray()) {
      for (const Value& item : items.asArray()) {
        if (const Value* v = item.get(idMember); v && v->isString() && v->asString() == id) return render(item);
      }
    }
    throw failure(std::string(what) + " " + std::string(id) + " not found");
  });
}

void App::send(const Request& req, const SendOpts& opts) {
  if (dryRunRequest(req)) return;
  const auto sendWith = [&](veskclient::Client& c) {
    Value answer = opts.via ? opts.via(c) : c.Send(req);
    if (opts.then) opts.then(c, answer);
    if (!opts.done.empty()) return print(opts.done);
    if (!opts.unwrap.empty()) answer = veskout::UnwrapList(std::move(answer), opts.unwrap);
    render(answer, opts.columns);
  };
  const auto once = [&] {
    if (opts.client) return sendWith(*opts.client);
    veskclient::Client c = client();
    sendWith(c);
  };
  if (opts.watched) {
    watchRun(once);
  } else {
    once();
  }
}

void AsOneRow(veskclient::Client&, Value& answer) { answer = Array{std::move(answer)}; }

void LeaveResultsToExit() { leaveToExit = true; }

std::vector<cmdtree::Candidate> App::idCandidates(const Value& list, std::string_view idMember,
                                                  std::string_view descMember) {
  std::vector<cmdtree::Candidate> out;
  if (!list.isArray()) return out;
  for (const Value& item : list.asArray()) {
    std::string id = item.getString(idMember);
    if (id.empty()) id = item.getString(descMember);
    if (!id.empty()) out.push_back({id, item.getString(descMember)});
  }
  return out;
}

namespace {

// What list offers, or nothing at all when anything fails: completion is a
// convenience and never reports an error.
std::vector<cmdtree::Candidate> offer(App& app, const App::CandidateList& list) {
  try {
    return list(app.completionClient());
  } catch (...) {
    return {};
  }
}

}  // namespace

Value App::completionPages(const veskclient::Client& c, std::string_view servicePath, std::string_view listKey) {
  // Tests shorten the budget instead of waiting a second on a slow page.
  const int64_t testBudget = envInt(env_, "VESK_TEST_COMPLETION_BUDGET_MS", 0);
  const auto deadline = now() + (testBudget > 0 ? std::chrono::milliseconds(testBudget) : kCompletionBudget);
  Array all;
  // Within its budget: a page is asked for only once the last one left time for it.
  walkPages(c, servicePath, listKey, SIZE_MAX, false, [&](Value& items) {
    for (Value& item : items.asArray()) all.push_back(std::move(item));
    return now() < deadline;
  });
  return Value(std::move(all));
}

cmdtree::CompletionHook App::argCompletion(CandidateList list) {
  return [this, list = std::move(list)](const cmdtree::CompletionRequest& r) {
    // Every command completed this way takes one id.
    if (!r.args.empty()) return std::vector<cmdtree::Candidate>{};
    return offer(*this, list);
  };
}

App::CandidateList App::listCandidates(Request list, std::string listKey, std::string idMember,
                                       std::string descMember) {
  return [this, list = std::move(list), listKey = std::move(listKey), idMember = std::move(idMember),
          descMember = std::move(descMember)](const veskclient::Client& c) {
    const Value items = list.service == veskclient::Service::OpenStack ? completionPages(c, list.path, listKey)
                                                                       : veskout::UnwrapList(c.Send(list), listKey);
    return idCandidates(items, idMember, descMember);
  };
}

cmdtree::CompletionHook App::argList(Request list, std::string listKey, std::string idMember,
                                     std::string descMember) {
  return argCompletion(listCandidates(std::move(list), std::move(listKey), std::move(idMember), std::move(descMember)));
}

cmdtree::CompletionHook App::flagList(Request list, std::string listKey, std::string idMember,
                                      std::string descMember) {
  return flagCompletion(listCandidates(std::move(list), std::move(listKey), std::move(idMember), std::move(descMember)));
}

cmdtree::CompletionHook App::argIDs(std::string listPath, std::string listKey) {
  return argList(veskclient::OpenStack("GET", std::move(listPath)), std::move(listKey));
}

cmdtree::CompletionHook App::flagIDs(std::string listPath, std::string listKey) {
  return flagList(veskclient::OpenStack("GET", std::move(listPath)), std::move(listKey));
}

cmdtree::CompletionHook App::flagCompletion(CandidateList list) {
  return [this, list = std::move(list)](const cmdtree::CompletionRequest&) { return offer(*this, list); };
}

}  // namespace veskcmd
