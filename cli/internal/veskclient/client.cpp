/*
 * Sends the CLI's requests to the platform over two paths that share one HTTP transport, token,
 * project and body cap, all held in Client::Impl. Hand-built requests are turned into a URL from
 * the configured bases, then pass through exchange and send, which add the headers and turn
 * failures into this namespace's errors. The credential and organisation calls go through the
 * generated SDK instead, whose transport is wrapped so that the same cap applies, and sdkCall maps
 * its exceptions. Impl::make wires both paths up, so it has to finish before a Client can be used.
 * JSON answers are decoded here, with an empty one read as an empty object, while SendText hands
 * the body back as it came.
 */
#include <algorithm>
#include <utility>

#include "text/text.hpp"
#include "veskapi/client.hpp"
#include "veskclient/http.hpp"
#include "veskclient/veskclient.hpp"

#ifndef VESK_CLIENT_VERSION
// Used when the build defines no version; the SDK's User-Agent then reads "vesk-cli/dev".
#define VESK_CLIENT_VERSION "dev"
#endif

namespace veskclient {

namespace {

std::string trimmedBase(std::string_view url) { return std::string(vesktext::TrimTrailingSlashes(url)); }

// The characters HTTP allows in a token, which a method name has to be. Letters and digits are
// compared by range, so the result does not depend on the locale.
bool tokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The request cannot be built: a malformed method or URL is a plain error, not a
// transport failure.
void checkRequest(std::string_view method, std::string_view url) {
  for (unsigned char c : method) {
    if (!tokenChar(c)) throw RequestError("invalid method \"" + std::string(method) + "\"");
  }
  // Built before the checks because each of the URL errors below quotes the whole URL.
  const std::string quoted = "\"" + std::string(url) + "\"";
  for (unsigned char c : url) {
    // Control characters and DEL are refused; bytes from 0x80 up pass, which is why the loop
    // variable is unsigned.
    if (c < 0x20 || c == 0x7f) throw RequestError("parse " + quoted + ": invalid control character in URL");
  }
  if (url.starts_with(":")) throw RequestError("parse " + quoted + ": missing protocol scheme");
  // Escapes are checked only ahead of the first "?"; without one, find gives npos and substr takes
  // the whole URL.
  const std::string_view beforeQuery = url.substr(0, url.find('?'));
  for (std::size_t i = 0; i < beforeQuery.size(); ++i) {
    if (beforeQuery[i] != '%') continue;
    // The length test comes first so that the two digit reads stay in bounds. For "/a%4" the sign
    // is at 2 and the size is 4, so 2 + 2 >= 4 throws, quoting "%4"; "/a%41" has size 5 and goes
    // on to the digit checks.
    if (i + 2 >= beforeQuery.size() || vesktext::HexDigit(beforeQuery[i + 1]) < 0 ||
        vesktext::HexDigit(beforeQuery[i + 2]) < 0) {
      throw RequestError("parse " + quoted + ": invalid URL escape \"" + std::string(beforeQuery.substr(i, 3)) + "\"");
    }
  }
}

// Prefers the error described by the answer's own body. When parseErrorBody finds none, the code
// and the message are both derived from the status, so the caller gets an Error either way.
Error errorFor(const HTTPResponse& resp) {
  if (auto e = parseErrorBody(resp.body, resp.statusCode)) return *std::move(e);
  return Error(resp.statusCode, CodeForStatus(resp.statusCode), std::string(veskapi::StatusText(resp.statusCode)));
}

// The decoded 2xx body of a request; the decoder's failure names the request.
Value decodeAnswer(std::string_view method, std::string_view url, std::string_view body) {
  try {
    return veskjson::Parse(body);
  } catch (const veskjson::ParseError& e) {
    throw RequestError("decode " + std::string(method) + " " + std::string(url) + " response: " + e.what());
  }
}

// The platform API client's transport: the gateway's body cap on every answer, and
// a 2xx answer cut at the cap ends as the gateway's own requests do, in the decode
// error that names the request.
class CappedTransport final : public veskhttp::HttpClient {
 public:
  CappedTransport(std::shared_ptr<veskhttp::HttpClient> inner, std::size_t cap) : inner_(std::move(inner)), cap_(cap) {}
  // Works on a copy because the caller's request is const. Taking the smaller of the two limits
  // means a request that asks for less than the cap keeps its own limit.
  HTTPResponse Do(const HTTPRequest& request) override {
    HTTPRequest capped = request;
    capped.bodyLimit = std::min(request.bodyLimit, cap_);
    HTTPResponse resp = inner_->Do(capped);
    // Called only for its exception: JSON cut in the middle does not parse, so the RequestError
    // leaves from here, and the decoded value is dropped. Answers from 300 on are passed along
    // even when cut, leaving the status for the SDK to report.
    if (resp.truncated && resp.statusCode < 300) decodeAnswer(request.method, request.url, resp.body);
    return resp;
  }

 private:
  std::shared_ptr<veskhttp::HttpClient> inner_;
  std::size_t cap_;
};

// Runs one SDK operation and returns its decoded value, with failures converted by sdkError. The
// handlers go from specific to general, and their order matters: std::exception has to stay last
// or it would take the cases that carry a response.
template <class Operation>
Value sdkCall(Operation&& op) {
  try {
    return op().value;
  } catch (const RequestError&) {
    // CappedTransport's decode error already names the request, so it passes through unchanged.
    throw;
  } catch (const veskapi::GenericOpenAPIError& e) {
    // The response is optional here; a null pointer tells sdkError that no answer is at hand.
    throw sdkError(e, e.Response() ? &*e.Response() : nullptr);
  } catch (const veskhttp::BodyReadError& e) {
    throw sdkError(e, &e.response());
  } catch (const std::exception& e) {
    throw sdkError(e, nullptr);
  }
}

}  // namespace

std::string_view Version() { return VESK_CLIENT_VERSION; }

namespace {

Request request(Service service, std::string method, std::string path, std::optional<Value> body) {
  // Starts with an empty query and the secret mark off; a caller fills in the query afterwards and
  // sets the mark through Secret.
  return Request{service, std::move(method), std::move(path), "", std::move(body), false};
}

}  // namespace

Request OpenStack(std::string method, std::string path, std::optional<Value> body) {
  return request(Service::OpenStack, std::move(method), std::move(path), std::move(body));
}
Request Kubernetes(std::string method, std::string path, std::optional<Value> body) {
  return request(Service::Kubernetes, std::move(method), std::move(path), std::move(body));
}
Request Gateway(std::string method, std::string path, std::optional<Value> body) {
  return request(Service::Gateway, std::move(method), std::move(path), std::move(body));
}
Request Factory(std::string method, std::string path, std::optional<Value> body) {
  return request(Service::Factory, std::move(method), std::move(path), std::move(body));
}
Request Billing(std::string method, std::string path, std::optional<Value> body) {
  return request(Service::Billing, std::move(method), std::move(path), std::move(body));
}
// Takes the request by value and returns the marked copy, so it can wrap a builder call directly,
// as in Secret(Gateway(...)).
Request Secret(Request r) {
  r.secretAnswer = true;
  return r;
}

std::string URL(const Endpoints& bases, const Request& r) {
  std::string url;
  switch (r.service) {
    case Service::OpenStack: url = trimmedBase(bases.api) + "/v1/openstack/"; break;
    case Service::Kubernetes: url = trimmedBase(bases.api) + "/v1/kubernetes/"; break;
    case Service::Gateway: url = trimmedBase(bases.api); break;
    case Service::Factory: url = trimmedBase(bases.factory); break;
    case Service::Billing: url = trimmedBase(bases.billing); break;
  }
  url += r.path;
  // A path that already carries a query gets the rest of it after "&".
  if (!r.query.empty()) url += (r.path.find('?') == std::string::npos ? "?" : "&") + r.query;
  // With path "servers?limit=5" and query "all=1" the result ends in "servers?limit=5&all=1".
  return url;
}

struct Client::Impl {
  std::shared_ptr<veskhttp::HttpClient> http;
  std::string token;
  Endpoints bases;
  std::string project;
  // Applies to both paths: send puts it on each request, and CappedTransport gets the same value
  // in make.
  std::size_t bodyCap = kMaxBodyBytes;
  std::unique_ptr<veskapi::APIClient> sdk;
  // Carries the bearer token for SDK calls; it stays a default Context when there is no token.
  veskapi::Context sdkCtx;

  void setProject(HTTPRequest& req) const {
    if (!project.empty()) veskhttp::SetHeader(req.headers, "X-VESK-Project", project);
  }

  // The one place where hand-built requests reach the transport. A null body means no body and no
  // Content-Type header. The status is not looked at here; that is left to exchange.
  HTTPResponse send(std::string_view method, std::string_view url, const std::string* body, std::string_view accept,
                    bool secretAnswer) const {
    // Runs before anything is sent, so a malformed request ends as a RequestError and not as a
    // connection failure.
    checkRequest(method, url);
    HTTPRequest req;
    req.method = std::string(method);
    req.url = std::string(url);
    req.secretAnswer = secretAnswer;
    req.headers.emplace_back("Accept", std::string(accept));
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    if (body) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = *body;
    }
    setProject(req);
    req.bodyLimit = bodyCap;
    try {
      return http->Do(req);
    } catch (const veskhttp::TransportError& e) {
      // Status 0 marks a failure without any HTTP answer; the code tells a timeout from other
      // connection failures.
      throw Error(0, e.timedOut() ? "timeout" : "connection_error", e.what());
    } catch (const veskhttp::BodyReadError& e) {
      throw RequestError(e.what());
    }
  }

  HTTPResponse exchange(std::string_view method, std::string_view url, const std::optional<Value>& body,
                        std::string_view accept, bool secretAnswer) const;
  // The same with the 2xx answer decoded (an empty one is {}).
  Value exchangeJSON(std::string_view method, std::string_view url, const std::optional<Value>& body,
                     bool secretAnswer) const;

  // The fields are filled in first because the SDK's configuration below is built from them;
  // moving that part up would give it an empty base URL and a null transport.
  static std::unique_ptr<Impl> make(std::shared_ptr<veskhttp::HttpClient> http, std::string_view apiURL,
                                    std::string_view factoryURL, std::string_view billingURL, std::string_view token,
                                    std::string_view project, std::size_t bodyCap = kMaxBodyBytes) {
    auto impl = std::make_unique<Impl>();
    impl->http = std::move(http);
    impl->bodyCap = bodyCap;
    impl->token = std::string(token);
    impl->bases = {trimmedBase(apiURL), trimmedBase(factoryURL), trimmedBase(billingURL)};
    impl->project = std::string(project);

    veskapi::Configuration cfg = veskapi::NewConfiguration();
    cfg.Servers = {veskapi::ServerConfiguration{impl->bases.api, "", {}}};
    cfg.UserAgent = "vesk-cli/" + std::string(Version());
    // Wraps the same transport that send uses, so both paths share it while only the SDK's calls
    // need the cap added from outside.
    cfg.HTTPClient = std::make_shared<CappedTransport>(impl->http, impl->bodyCap);
    if (!impl->project.empty()) cfg.AddDefaultHeader("X-VESK-Project", impl->project);
    impl->sdk = veskapi::NewAPIClient(std::move(cfg));
    if (!impl->token.empty()) impl->sdkCtx = veskapi::Context().WithValue(veskapi::ContextAccessToken, impl->token);
    return impl;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here, after Impl is complete, since destroying an Impl
// needs its full definition. A moved-from Client holds no Impl, so it may only be assigned to or
// destroyed.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Client Client::New(std::string_view apiURL, std::string_view factoryURL, std::string_view billingURL,
                   std::string_view caCertPath, std::string_view token, std::string_view project,
                   std::chrono::milliseconds timeout, std::size_t bodyCap) {
  // A zero or negative timeout selects the default.
  std::shared_ptr<Http> http = Http::New(caCertPath, timeout.count() > 0 ? timeout : kDefaultTimeout);
  // The clamp keeps the cap between 1 and kMaxBodyBytes: 0 becomes 1, and a larger value than the
  // maximum is lowered to it.
  return Client(Impl::make(std::move(http), apiURL, factoryURL, billingURL, token, project,
                           std::clamp<std::size_t>(bodyCap, 1, kMaxBodyBytes)));
}

Client Client::WithHTTP(std::shared_ptr<veskhttp::HttpClient> http, std::string_view apiURL,
                        std::string_view factoryURL, std::string_view billingURL, std::string_view token,
                        std::string_view project) {
  // Takes a ready transport, so there is no CA path or timeout to pass, and the cap stays at
  // kMaxBodyBytes.
  return Client(Impl::make(std::move(http), apiURL, factoryURL, billingURL, token, project));
}

// One exchange: the body as compact JSON, any answer from 300 on thrown as Error.
HTTPResponse Client::Impl::exchange(std::string_view method, std::string_view url, const std::optional<Value>& body,
                                    std::string_view accept, bool secretAnswer) const {
  std::string payload;
  if (body) payload = veskjson::Write(*body, {.indent = 0, .escapeHTML = true});
  // The pointer keeps "no body" apart from a body that is present; payload outlives the call, so
  // pointing at it is fine.
  HTTPResponse resp = send(method, url, body ? &payload : nullptr, accept, secretAnswer);
  if (resp.statusCode >= 300) throw errorFor(resp);
  return resp;
}

Value Client::Impl::exchangeJSON(std::string_view method, std::string_view url, const std::optional<Value>& body,
                                 bool secretAnswer) const {
  const HTTPResponse resp = exchange(method, url, body, "application/json", secretAnswer);
  // Checked before decoding because a blank text is not valid JSON and would otherwise throw, for
  // example after a 204.
  if (vesktext::IsBlank(resp.body)) return veskjson::Object{};
  return decodeAnswer(method, url, resp.body);
}

// Uses the URL exactly as given, without the configured bases; the token and project headers are
// still added.
Value Client::Do(std::string_view method, std::string_view url, const std::optional<Value>& body) const {
  return impl_->exchangeJSON(method, url, body, false);
}

Value Client::Send(const Request& r) const {
  return impl_->exchangeJSON(r.method, URL(impl_->bases, r), r.body, r.secretAnswer);
}

// Does the exchange but leaves the body undecoded, keeping the method and URL so that Decode can
// name the request if parsing fails later. An answer from 300 on throws here already.
Client::Answer Client::Fetch(const Request& r) const {
  Answer a{r.method, URL(impl_->bases, r), {}};
  a.body = std::move(impl_->exchange(a.method, a.url, r.body, "application/json", r.secretAnswer).body);
  return a;
}

// Static, as the Answer carries all it needs; it follows the same blank-body rule as exchangeJSON.
Value Client::Decode(const Answer& a) {
  if (vesktext::IsBlank(a.body)) return veskjson::Object{};
  return decodeAnswer(a.method, a.url, a.body);
}

std::string Client::SendText(const Request& r) const {
  const std::string url = URL(impl_->bases, r);
  HTTPResponse resp = impl_->exchange(r.method, url, r.body, "*/*", r.secretAnswer);
  // Text is not decoded, so nothing else would notice an answer cut at the cap: part of
  // a secret payload or a console log must never pass for the whole of it.
  if (resp.truncated) {
    const std::size_t cap = impl_->bodyCap;
    // Whole mebibytes are shown as such: a cap of 2097152 gives "2 MiB", while 1000 gives "1000
    // bytes".
    const std::string size = cap % (1u << 20) == 0 ? std::to_string(cap >> 20) + " MiB" : std::to_string(cap) + " bytes";
    throw RequestError("read " + r.method + " " + url + " response: the answer is larger than " + size);
  }
  return std::move(resp.body);
}

Value Client::Whoami() const {
  return sdkCall([&] { return impl_->sdk->AuthAPI.WhoamiV1WhoamiGet(impl_->sdkCtx); });
}

Value Client::CredentialCreate(std::string_view kind, int64_t tier, std::string_view label,
                               std::optional<int64_t> expiresInDays) const {
  veskapi::CredentialCreate body;
  body.Kind = std::string(kind);
  body.Tier = static_cast<int32_t>(tier);
  body.Label = std::string(label);
  // Left unset when the caller names no expiry, which keeps "not given" distinct from a number.
  if (expiresInDays) body.ExpiresInDays.Set(static_cast<int32_t>(*expiresInDays));
  // The answer carries the new credential's secret and access token.
  const veskapi::Context ctx = impl_->sdkCtx.WithValue(veskapi::ContextSecretAnswer, "yes");
  // The secret mark sits in a context made for this call, derived from sdkCtx so that the token
  // stays with it; the other SDK calls use sdkCtx unmarked.
  return sdkCall([&] { return impl_->sdk->CredentialsAPI.CreateCredentialV1CredentialsPost(ctx, body); });
}

Value Client::CredentialList() const {
  return sdkCall([&] { return impl_->sdk->CredentialsAPI.ListCredentialsV1CredentialsGet(impl_->sdkCtx); });
}

Value Client::CredentialRevoke(std::string_view credentialID) const {
  return sdkCall([&] {
    return impl_->sdk->CredentialsAPI.RevokeCredentialV1CredentialsCredentialIdDelete(impl_->sdkCtx, credentialID);
  });
}

Value Client::OrgUserList(std::string_view projectID, bool all) const {
  // Both stay nullopt unless asked for, so an empty project ID is never passed on as an empty
  // filter.
  std::optional<std::string> project, scope;
  if (!projectID.empty()) project = std::string(projectID);
  if (all) scope = "all";
  return sdkCall(
      [&] { return impl_->sdk->CredentialsAPI.ListOrgUsersV1OrgUsersGet(impl_->sdkCtx, project, scope); });
}

Value Client::OrgUserInvite(std::string_view email, std::string_view displayName, std::string_view role,
                            std::string_view projectID) const {
  veskapi::UserInvite body;
  body.Email = std::string(email);
  body.Role = std::string(role);
  // The display name and project are optional: an empty argument leaves the field unset instead of
  // sending an empty string.
  if (!displayName.empty()) body.DisplayName.Set(std::string(displayName));
  if (!projectID.empty()) body.ProjectId.Set(std::string(projectID));
  return sdkCall([&] { return impl_->sdk->CredentialsAPI.InviteOrgUserV1OrgUsersInvitePost(impl_->sdkCtx, body); });
}

Value Client::OrgUserRemove(std::string_view userID) const {
  return sdkCall(
      [&] { return impl_->sdk->CredentialsAPI.RemoveOrgUserV1OrgUsersUserIdDelete(impl_->sdkCtx, userID); });
}

// The accessors return references into Impl, valid only as long as it lives. The three URLs come
// back without the trailing slashes they may have been given with.
const std::string& Client::apiURL() const { return impl_->bases.api; }
const std::string& Client::factoryURL() const { return impl_->bases.factory; }
const std::string& Client::billingURL() const { return impl_->bases.billing; }
const std::string& Client::token() const { return impl_->token; }
const std::string& Client::project() const { return impl_->project; }

}  // namespace veskclient
