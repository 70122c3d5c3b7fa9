// The interactive logins: in a browser on this machine (authorisation code with
// PKCE, the code arriving on a loopback listener), or on a headless host with the
// device authorisation grant.
#include <fcntl.h>
#include <spawn.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "json/value.hpp"
#include "sys/crypto.hpp"
#include "text/text.hpp"
#include "veskauth/internal.hpp"
#include "veskauth/loopback.hpp"
#include "veskauth/veskauth.hpp"
#include "veskclient/http.hpp"

#if defined(_WIN32)
#include <process.h>
#else
// POSIX leaves this declaration to the program. spawnDetached passes environ on, so the opener
// inherits the caller's environment, such as PATH and DISPLAY.
extern char** environ;
#endif

namespace veskauth {

namespace {

// The flow is told the outcome before the browser gets its page, so shutdown can begin while that
// page is still on its way; this is the time it is given.
constexpr std::chrono::seconds kShutdownGrace{2};
// An interval of 0 or below is raised to this, so the poll loop cannot spin.
constexpr std::chrono::seconds kDeviceFloor{2};
// Added on each slow_down answer and kept for the rest of the login: 5 becomes 10, then 15.
constexpr std::chrono::seconds kDeviceSlowDown{5};
// Used when the issuer gives an expires_in of 0 or less.
constexpr std::chrono::seconds kDeviceDefaultLife{300};
// The issuer's numbers are clamped to this before they become durations: no device
// code lives a day, and an unclamped 9e18 seconds overflows every clock.
constexpr std::int64_t kDeviceMaxSeconds = 24 * 3600;

constexpr const char* kHTMLType = "text/html; charset=utf-8";

// Both texts go into the HTML unescaped, so callers pass fixed wording, not anything taken from
// the request.
std::string page(std::string_view heading, std::string_view paragraph) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>vesk login</title></head>\n<body><h3>" +
         std::string(heading) + "</h3><p>" + std::string(paragraph) + "</p></body></html>\n";
}

// What the loopback callback hands to the waiting flow: a code or an error text.
struct Result {
  std::string code;
  // Empty means success; judge leaves it empty only together with a non-empty code.
  std::string err;
};

// Room for one outcome: the first one is kept, later ones are dropped unread.
class Slot {
 public:
  void offer(Result r) {
    std::lock_guard<std::mutex> lock(mu_);
    // A browser may send further requests after the redirect; they must not replace an outcome the
    // flow may already be acting on.
    if (value_) return;
    value_ = std::move(r);
    cv_.notify_all();
  }
  // Returns nullopt once the limit has passed without an outcome. The predicate is tested before
  // the first sleep, so an outcome offered before the wait began is returned at once, and a
  // spurious wakeup goes back to waiting for the rest of the limit.
  std::optional<Result> wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result> value_;
};

// Null means the parameter is absent, which differs from present but empty. When a name is
// repeated the first value wins: "state=forged&state=good" yields "forged".
const std::string* firstValue(const LoopbackRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.query) {
    if (k == name) return &v;
  }
  return nullptr;
}

// The callback's verdict. An authorisation error is reported as such even when the
// state is wrong too: it says more about what went wrong.
Result judge(const LoopbackRequest& r, const std::string& state) {
  const std::string* error = firstValue(r, "error");
  // An empty error parameter counts as none, and the state check goes on.
  if (error && !error->empty()) {
    const std::string* description = firstValue(r, "error_description");
    return {"", "authorization failed: " + *error + " (" + (description ? *description : std::string()) + ")"};
  }
  const std::string* got = firstValue(r, "state");
  // The state is compared before the code is looked at, so a code from a callback that does not
  // belong to this login never reaches the exchange.
  if (!got || *got != state) return {"", "state mismatch (possible CSRF) — login aborted"};
  const std::string* code = firstValue(r, "code");
  if (!code || code->empty()) return {"", "callback carried no code"};
  return {*code, ""};
}

// Formats the ports for the error message: 8000 and 18000 become "[8000 18000]".
std::string portList(const std::vector<int>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(ports[i]);
  }
  return out + "]";
}

// Both logins end here, so the type is "pkce" for the device flow too. The expiry is counted from
// the given moment, which callers read after the token response has arrived.
veskconfig::Auth pkceAuth(const TokenResponse& t, TimePoint at) {
  veskconfig::Auth a;
  a.type = "pkce";
  a.accessToken = t.accessToken;
  a.refreshToken = t.refreshToken;
  a.idToken = t.idToken;
  a.expiry = expiryAfter(at, t.expiresIn);
  return a;
}

// The "error" member of a refused poll; empty when the body does not say.
std::string pollError(std::string_view body) {
  try {
    const veskjson::Value v = veskjson::Parse(body);
    // A body that is not JSON, not an object, or has no textual error yields the empty string in
    // each case. LoginDevice takes that as "try again", so a gateway's HTML error page does not
    // end the login.
    if (!v.isObject()) return "";
    const veskjson::Value* e = v.get("error");
    return e && e->isString() ? e->asString() : "";
  } catch (const veskjson::ParseError&) {
    return "";
  }
}

}  // namespace

// Returns nullopt for a body that is not a JSON object or has a member the readers refuse. An
// absent verification_uri_complete passes and leaves completeURI empty, and the caller itself
// checks for an empty device code.
std::optional<DeviceStart> decodeDeviceStart(std::string_view body) {
  try {
    const veskjson::Value v = veskjson::Parse(body);
    if (!v.isObject()) return std::nullopt;
    const veskjson::Object& o = v.asObject();
    DeviceStart d;
    if (!readText(o, "device_code", d.deviceCode) || !readText(o, "user_code", d.userCode) ||
        !readText(o, "verification_uri", d.verificationURI) || !readText(o, "verification_uri_complete", d.completeURI) ||
        !readInt(o, "interval", d.interval) || !readInt(o, "expires_in", d.expiresIn)) {
      return std::nullopt;
    }
    return d;
  } catch (const veskjson::ParseError&) {
    return std::nullopt;
  }
}

// The 48 random bytes encode to 64 characters and the 32-byte digest to 43. The challenge is the
// hash of the encoded verifier text, not of the raw bytes, because the issuer hashes the text it
// receives in the exchange.
std::pair<std::string, std::string> pkcePair() {
  unsigned char raw[48];
  vesksys::RandomBytes(raw, sizeof raw);
  std::string verifier = vesksys::Base64URL(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  std::string challenge = vesksys::Base64URL(vesksys::Sha256(verifier));
  return {std::move(verifier), std::move(challenge)};
}

// 24 bytes encode to 32 characters, all of which can stand in a query string without escaping.
std::string randomState() {
  unsigned char raw[24];
  vesksys::RandomBytes(raw, sizeof raw);
  return vesksys::Base64URL(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// The program is looked up in PATH and each argument is passed as it is, with no shell between, so
// "&" or "$(" in a URL has no effect. A true result means the start succeeded, not that the
// program did its work.
bool spawnDetached(const std::vector<std::string>& argv) {
#if !defined(_WIN32)
  if (argv.empty()) return false;
  // The child's chatter must not mix with vesk's output: its standard streams go
  // to /dev/null. It is not waited for.
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawnp wants pointers to mutable characters, so the arguments are copied. The pointers
  // refer into these strings, which must stay unchanged until the call returns.
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (std::string& a : args) ptrs.push_back(a.data());
  // The argument array has to end with a null pointer.
  ptrs.push_back(nullptr);
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return started;
#else
  return false;
#endif
}

bool openBrowser(const std::string& url) {
#if defined(_WIN32)
  return _spawnlp(_P_NOWAIT, "rundll32", "rundll32", "url.dll,FileProtocolHandler", url.c_str(), nullptr) != -1;
#elif defined(__APPLE__)
  return spawnDetached({"open", url});
#else
  return spawnDetached({"xdg-open", url});
#endif
}

veskconfig::Auth LoginPKCE(std::string_view issuerURL, std::string_view caPath,
                           const std::function<void(const std::string& url)>& onURL, const vesksys::Clock& clock,
                           const BrowserOptions& options) {
  // The discovery document names where the code goes: not over plain http either.
  veskclient::RequireSecureURL(vesktext::TrimTrailingSlashes(issuerURL));
  // The verifier stays in this process until the exchange; the URL shown to the browser carries
  // only the challenge.
  const auto [verifier, challenge] = pkcePair();
  const std::string state = randomState();
  const Endpoints ep = discover(issuerURL, caPath);

  std::unique_ptr<Loopback> listener;
  // Ports are tried in order and the first that can be had wins. The listener must exist before
  // the URL is built, because with port 0 the real number is known only then.
  for (int port : options.ports) {
    if ((listener = Loopback::Listen(port))) break;
  }
  if (!listener) {
    throw Error("no loopback port free among " + portList(options.ports) +
                " — use `vesk login --device` on this host");
  }
  // The same string goes into the authorisation URL and the exchange: OAuth requires the two to
  // match.
  const std::string redirectURI = "http://localhost:" + std::to_string(listener->port());
  const std::string authURL = AuthorizationURL(ep.authorization, redirectURI, state, challenge);
  // The URL is handed out before the browser is tried. The result of openBrowser is not looked at,
  // so on a host where nothing opens, this is how a person can still get the URL.
  if (onURL) onURL(authURL);
  if (options.open) {
    options.open(authURL);
  } else {
    openBrowser(authURL);
  }

  // Shared ownership: the handler keeps its own reference, so the slot stays valid for whichever
  // of handler and flow finishes last.
  auto slot = std::make_shared<Slot>();
  listener->Serve([slot, state](const LoopbackRequest& r) {
    Result res = judge(r, state);
    // Read before the result is moved into the slot; afterwards the contents of res are
    // unspecified.
    const bool ok = res.err.empty();
    // The outcome goes to the flow before the browser gets its page.
    slot->offer(std::move(res));
    if (ok) return LoopbackAnswer{200, kHTMLType, page("vesk login complete", "You can close this tab and return to the terminal.")};
    return LoopbackAnswer{400, kHTMLType, page("vesk login failed", "Return to the terminal for details.")};
  });
  // This wait runs on real time, not on the clock parameter, which here only dates the token's
  // expiry.
  const std::optional<Result> outcome = slot->wait(options.limit);
  // Shut down before the outcome is examined, so the port is released after a timeout or a refusal
  // as well.
  listener->Shutdown(kShutdownGrace);
  if (!outcome) throw Error("login timed out after 3 minutes — no browser callback");
  if (!outcome->err.empty()) throw Error(outcome->err);

  auto http = httpClient(caPath);
  const veskclient::HTTPResponse res = postForm(*http, ep.token,
                                                {{"grant_type", "authorization_code"},
                                                 {"code", outcome->code},
                                                 {"redirect_uri", redirectURI},
                                                 {"client_id", std::string(cliClientID)},
                                                 {"code_verifier", verifier}});
  if (res.statusCode != 200) {
    throw Error("code exchange → HTTP " + std::to_string(res.statusCode) + ": " + truncate(res.body));
  }
  const auto t = decodeTokenResponse(res.body);
  if (!t) throw Error("code exchange: unusable token response");
  return pkceAuth(*t, clock.now());
}

veskconfig::Auth LoginDevice(std::string_view issuerURL, std::string_view caPath,
                             const std::function<void(const std::string& userCode, const std::string& url)>& onCode,
                             const vesksys::Clock& clock) {
  veskclient::RequireSecureURL(vesktext::TrimTrailingSlashes(issuerURL));
  const Endpoints ep = discover(issuerURL, caPath);
  auto http = httpClient(caPath);
  FormPost startRequest = DeviceStartRequest(ep.device);
  const veskclient::HTTPResponse start = postForm(*http, startRequest.url, std::move(startRequest.fields));
  if (start.statusCode != 200) {
    throw Error("device authorization → HTTP " + std::to_string(start.statusCode) + ": " + truncate(start.body) +
                " (the client must allow the device flow)");
  }
  const auto d = decodeDeviceStart(start.body);
  if (!d || d->deviceCode.empty()) throw Error("device authorization: unusable response");

  if (onCode) onCode(d->userCode, d->completeURI.empty() ? d->verificationURI : d->completeURI);

  // A lifetime of 7 gives a deadline 7 seconds from now, 0 gives 300 seconds, and 9e18 is cut to
  // 86400.
  const TimePoint deadline =
      clock.now() + (d->expiresIn > 0 ? std::chrono::seconds(std::min(d->expiresIn, kDeviceMaxSeconds)) : kDeviceDefaultLife);
  // An interval of -5 becomes 2, 60 stays 60, and 9e18 becomes 86400.
  std::chrono::seconds interval{std::clamp<std::int64_t>(d->interval, kDeviceFloor.count(), kDeviceMaxSeconds)};
  const Error expired("the device code expired — run `vesk login --device` again");
  // Each round waits first and polls second. With an interval of 5 and a lifetime of 7 it polls at
  // 5 and at 7 seconds, then throws at the top of the third round.
  for (;;) {
    const TimePoint now = clock.now();
    // The rounds that end in continue, whether pending, unreadable or cut off by the network, come
    // back to this check, so it bounds them all.
    if (now >= deadline) throw expired;
    // The last wait ends at the deadline, never past it, and one more poll follows: a
    // person who approved during that short last stretch is logged in.
    clock.sleep(std::min<std::chrono::nanoseconds>(interval, deadline - now));
    veskclient::HTTPResponse res;
    try {
      res = postForm(*http, ep.token,
                     {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                      {"device_code", d->deviceCode},
                      {"client_id", std::string(cliClientID)}});
    } catch (const veskclient::TransportError&) {
      continue;  // the network may come back before the code expires
    } catch (const veskclient::BodyReadError&) {
      continue;
    }
    if (res.statusCode == 200) {
      const auto t = decodeTokenResponse(res.body);
      if (!t) throw Error("device poll: unusable token response");
      // The clock is read again here: the token's lifetime starts now, not when the login began.
      return pkceAuth(*t, clock.now());
    }
    const std::string error = pollError(res.body);
    if (error.empty() || error == "authorization_pending") continue;
    if (error == "slow_down") {
      interval = std::min(interval + kDeviceSlowDown, std::chrono::seconds(kDeviceMaxSeconds));
      continue;
    }
    if (error == "access_denied") throw Error("the device authorization was denied");
    // The issuer can declare the code expired before the local deadline; the person sees the same
    // message either way.
    if (error == "expired_token") throw expired;
    throw Error("device poll: " + error);
  }
}

}  // namespace veskauth
