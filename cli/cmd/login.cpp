// vesk login: obtains a credential (browser, device code, API key or raw token),
// proves it with one whoami call and stores it as the context's login.
#include <ostream>
#include <thread>

#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskauth/veskauth.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

const char* kLoginLong =
    "Log the current context in and store the credential in its configuration.\n"
    "\n"
    "Four flows:\n"
    "  (default)                 browser login: authorization code with PKCE, the code coming back\n"
    "                            to a short-lived loopback listener on this machine\n"
    "  --device                  device-code flow for headless hosts: open the URL shown on any\n"
    "                            device and enter the code\n"
    "  --api-key <id>:<secret>   a scoped API key pair, exchanged by the client-credentials grant\n"
    "  --token <token>           a raw bearer token (CI)\n"
    "\n"
    "Prefer passing the API key pair through the environment with a bare flag,\n"
    "  VESK_API_KEY=<id>:<secret> vesk login --api-key\n"
    "rather than as the flag's value: the command line is visible to other users in the\n"
    "process list.\n"
    "\n"
    "With --dry-run the login shows the first request it would send, its credential redacted,\n"
    "and sends and stores nothing.";

const char* kSecretConflict =
    "VESK_API_KEY carries a joined \"id:secret\" pair AND VESK_API_SECRET is set to a different value — refusing to "
    "guess which secret you meant. Use VESK_API_KEY=\"id:secret\" alone, or VESK_API_KEY=\"id\" with "
    "VESK_API_SECRET=\"secret\".";
const char* kNoPair =
    "--api-key needs <id>:<secret> (flag value, positional arg, or the VESK_API_KEY env; VESK_API_KEY=<id> with "
    "VESK_API_SECRET=<secret> also works)";
// The bare --api-key: the pair comes from the positional argument or the environment.
const char* kFromEnv = "@env";

struct LoginOpts {
  bool device = false;
  std::optional<std::string> apiKey;
  std::vector<std::string> args;
};

// The failure through errAPI with its text behind prefix; the original stays nested,
// so a gateway Error inside keeps its code, message and status. Call inside a catch.
CliError wrapped(const std::string& prefix, const std::exception& e) {
  try {
    std::throw_with_nested(std::runtime_error(prefix + e.what()));
  } catch (const std::exception& w) {
    return errAPI(w);
  }
}

// The device flow's pauses between polls pass at the waits' pace.
vesksys::Clock clockOf(App& app) {
  return {[&app] { return app.now(); },
          [&app](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d / app.timeScale); }};
}

// The whoami answer when it is an object, else an empty one.
Value verifyLogin(App& app, const std::string& accessToken) {
  try {
    veskclient::Client c = veskclient::Client::New(app.ctx.apiURL, app.ctx.factoryURL, app.ctx.billingURL,
                                                   app.ctx.caCert, accessToken, "",
                                                   std::chrono::milliseconds(envInt(app.env(), "VESK_TEST_REQUEST_TIMEOUT_MS", 0)));
    Value who = c.Whoami();
    return who.isObject() ? who : Value(Object{});
  } catch (const std::exception& e) {
    throw wrapped("login verification (whoami): ", e);
  }
}

void reportLogin(App& app, const Value& who) {
  auto member = [&](std::string_view key) {
    const Value* v = who.get(key);
    return v ? veskout::CellString(*v) : std::string();
  };
  std::string tenant = member("tenant_name");
  if (tenant.empty()) tenant = member("tenant_id");
  app.note("logged in to context " + veskjson::Quote(app.ctxName) + " — user " + member("user_id") + ", tenant " +
           tenant + ", tier " + member("tier"));
}

// Stores the login only once the platform has accepted its token.
void persistLogin(App& app, const veskconfig::Auth& auth, const std::string& accessToken) {
  const Value who = verifyLogin(app, accessToken);
  try {
    app.saveCtxAuth(auth);
  } catch (const std::exception& e) {
    throw wrapped("persist the login: ", e);
  }
  reportLogin(app, who);
}

// Under --dry-run: the first request the login would send, its credential redacted,
// and a note saying what would follow. Returns whether it showed it (the login then
// ends there).
bool dryRunLogin(App& app, std::string method, std::string url, Value body, Object headers,
                 const std::string& what) {
  if (!app.dryRun) return false;
  app.render(Value(Object{{"body", std::move(body)},
                          {"dry_run", true},
                          {"headers", std::move(headers)},
                          {"method", std::move(method)},
                          {"url", std::move(url)}}));
  app.note("dry run: " + what + "; nothing was sent or stored");
  return true;
}

// The end of every login, as a dry run's note tells it.
std::string verifiedAndStored(App& app, std::string_view what) {
  return "verified with whoami, and " + std::string(what) + " would become the login of context " +
         veskout::TerminalText(veskjson::Quote(app.ctxName));
}

const char* kRedacted = "(redacted)";

Value formBody(const veskauth::FormPost& post) {
  Object body;
  for (const auto& [name, value] : post.fields) body.set(name, value);
  return Value(std::move(body));
}

Object formHeaders(std::optional<std::string> authorization = std::nullopt) {
  Object h{{"Content-Type", "application/x-www-form-urlencoded"}};
  if (authorization) h.set("Authorization", *authorization);
  return h;
}

void loginAPIKey(App& app, const std::string& pair) {
  std::pair<std::string, std::string> split;
  try {
    split = veskauth::SplitAPIKey(pair);
  } catch (const std::exception& e) {
    throw usageError(std::string("--api-key: ") + e.what());
  }
  const veskauth::FormPost mint = veskauth::MintRequest(app.ctx.issuerURL);
  if (dryRunLogin(app, "POST", mint.url, formBody(mint), formHeaders("Basic " + std::string(kRedacted)),
                  "client " + veskout::TerminalText(veskjson::Quote(split.first)) +
                      " would mint a token here, then the token would be " + verifiedAndStored(app, "the pair"))) {
    return;
  }
  // Fresh from the issuer, never the cached token: the secret about to be stored is
  // checked now, not by whichever command next finds the cache expired.
  const std::string token = viaErrAPI([&] {
    return veskauth::MintClientCredentials(app.ctx.issuerURL, app.ctx.caCert, split.first, split.second,
                                           app.store(), app.now(), veskauth::CachedToken::Skip);
  });
  veskconfig::Auth auth;
  auth.type = "api-key";
  auth.clientID = split.first;
  auth.clientSecret = split.second;
  persistLogin(app, auth, token);
}

const char* kDeviceHint = "`vesk login --device` logs in with a code entered on any other device";

// A browser needs a display: a Linux session without one (over ssh, on a server) sets
// neither variable, and the loopback redirect then has nowhere to come from.
bool noDisplay(const App& app) {
#if defined(__linux__)
  return app.env().get("DISPLAY").empty() && app.env().get("WAYLAND_DISPLAY").empty();
#else
  (void)app;
  return false;
#endif
}

void loginBrowser(App& app) {
  if (app.dryRun) {
    // The redirect to the first port the login would try; state and challenge are made
    // anew by every login.
    const std::string redirectURI = "http://localhost:" + std::to_string(veskauth::BrowserOptions{}.ports.front());
    const std::string url = veskauth::AuthorizationURL(veskauth::DefaultEndpoints(app.ctx.issuerURL).authorization,
                                                       redirectURI, veskauth::randomState(), veskauth::pkcePair().second);
    dryRunLogin(app, "GET", url, Value(), Object{},
                "the browser would open this page (or the authorization endpoint the issuer's discovery names), "
                "then the tokens its code brings would be " +
                    verifiedAndStored(app, "they"));
    return;
  }
  const bool headless = noDisplay(app);
  veskauth::BrowserOptions options;
  options.open = [&app, headless](const std::string& url) {
    if (!veskauth::openBrowser(url) && !headless) {
      app.note(std::string("the browser could not be started: ") + kDeviceHint);
    }
  };
  const veskconfig::Auth auth = viaErrAPI([&] {
    return veskauth::LoginPKCE(
        app.ctx.issuerURL, app.ctx.caCert,
        [&app, headless](const std::string& url) {
          app.note("opening the browser for login…");
          app.note("if it does not open, visit:");
          app.note(url, {.prefix = false});
          if (headless) app.note(std::string("no display here (DISPLAY and WAYLAND_DISPLAY are unset): ") + kDeviceHint);
        },
        clockOf(app), options);
  });
  persistLogin(app, auth, auth.accessToken);
}

void loginDevice(App& app) {
  const veskauth::FormPost start =
      veskauth::DeviceStartRequest(veskauth::DefaultEndpoints(app.ctx.issuerURL).device);
  if (dryRunLogin(app, "POST", start.url, formBody(start), formHeaders(),
                  "the device login would start here (or at the endpoint the issuer's discovery names), then "
                  "the tokens its code brings would be " +
                      verifiedAndStored(app, "they"))) {
    return;
  }
  const veskconfig::Auth auth = viaErrAPI([&] {
    return veskauth::LoginDevice(
        app.ctx.issuerURL, app.ctx.caCert,
        [&app](const std::string& userCode, const std::string& url) {
          app.note("visit " + url + " and enter code " + userCode);
        },
        clockOf(app));
  });
  persistLogin(app, auth, auth.accessToken);
}

// The pair of the API key mode, from the flag value, the positional argument and
// the environment.
std::string apiKeyPair(App& app, const LoginOpts& o) {
  std::string v = o.apiKey.value_or("");
  if (v == kFromEnv) v = o.args.size() == 1 ? o.args[0] : app.env().get("VESK_API_KEY");
  const std::string secret = app.env().get("VESK_API_SECRET");
  if (!secret.empty()) {
    if (const std::size_t colon = v.find(':'); colon != std::string::npos) {
      if (v.substr(colon + 1) != secret) throw usageError(kSecretConflict);
    } else if (!v.empty()) {
      v += ":" + secret;
    }
  }
  if (v.empty() || v == kFromEnv) throw usageError(kNoPair);
  return v;
}

void login(App& app, const LoginOpts& o) {
  if (!app.token.empty()) {
    const Request whoami = veskclient::Gateway("GET", "/v1/whoami");
    if (dryRunLogin(app, "GET", veskclient::URL(app.endpoints(), whoami), Value(),
                    Object{{"Authorization", "Bearer " + std::string(kRedacted)}},
                    "the token would be " + verifiedAndStored(app, "it"))) {
      return;
    }
    veskconfig::Auth auth;
    auth.type = "token";
    auth.token = app.token;
    persistLogin(app, auth, app.token);
  } else if (o.apiKey) {
    loginAPIKey(app, apiKeyPair(app, o));
  } else if (o.device) {
    loginDevice(app);
  } else {
    loginBrowser(app);
  }
}

}  // namespace

cmdtree::Command loginCmd(App& app) {
  auto o = std::make_shared<LoginOpts>();
  return cmdtree::Command("login", "Authenticate: browser PKCE (default), --device, --api-key, or --token")
      .example("  vesk login\n"
               "  vesk login --device                          # on a machine without a browser\n"
               "  VESK_API_KEY=\"$KEY_ID:$KEY_SECRET\" vesk login --api-key")
      .longHelp(kLoginLong)
      .environment("VESK_API_SECRET", "with --api-key: the secret, when VESK_API_KEY holds the id alone")
      .maxArgs(1)
      .bindArgs(&o->args)
      .flag(&o->device, "device", "use the device-code flow (headless hosts)")
      .flag(&o->apiKey, {.name = "api-key",
                         .help = "scoped credential <id>:<secret> — bare: the VESK_API_KEY env; may also follow as a "
                                 "positional arg",
                         .noOptDefault = kFromEnv})
      .run([&app, o] { login(app, *o); });
}

}  // namespace veskcmd
