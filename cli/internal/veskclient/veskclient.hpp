// The gateway HTTP client: every request vesk sends to the platform's gateway, cluster
// factory and billing service, with the bearer token and project header attached, JSON in
// and out, and every failure turned into one structured Error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace veskhttp {
struct HTTPResponse;
class HttpClient;
}  // namespace veskhttp

namespace veskclient {

using veskjson::Value;

// This package's version text, "dev" unless the build defines VESK_CLIENT_VERSION; it
// follows "vesk-cli/" in the platform API client's user agent.
std::string_view Version();

// The API error: status (0 when no response arrived), code and message, which reach the
// user unchanged. what() is "<message> (HTTP <status>)".
class Error : public std::exception {
 public:
  Error(int64_t status, std::string code, std::string message);
  int64_t status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int64_t status_;
  std::string code_;
  std::string message_;
  std::string text_;
};

// A plain request failure: an undecodable answer ("decode %s %s response: %w"), a body
// that broke off, an unusable URL or method, an unusable CA bundle.
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request that would carry a credential (or a body) over plain http to a host other
// than a loopback address; nothing was sent. what() names the URL and says to use https.
class InsecureURLError : public RequestError {
 public:
  explicit InsecureURLError(std::string_view url);
};

// Response bodies are read up to this many bytes; the rest is never read.
inline constexpr std::size_t kMaxBodyBytes = 32u << 20;
// The per-request limit when New is given none.
inline constexpr std::chrono::milliseconds kDefaultTimeout{60'000};

// The error code for an HTTP status ("not_found", "upstream_error", "api_error", ...).
std::string CodeForStatus(int64_t status);
// The Error an error answer carries ("detail" list or text, "message", else the body's
// first 300 bytes; "code" or the status's code). Empty body: the status's reason phrase.
// None when the body is neither a JSON object nor null.
std::optional<Error> parseErrorBody(std::string_view body, int64_t status);
// Turns a failure of a platform API client operation into an Error; response is the
// answer when one arrived.
Error sdkError(const std::exception& err, const veskhttp::HTTPResponse* response);

// The service a request goes to: the base URL and prefix its path is joined to.
enum class Service {
  OpenStack,   // apiURL + "/v1/openstack/" + path (no leading "/")
  Kubernetes,  // apiURL + "/v1/kubernetes/" + path (no leading "/")
  Gateway,     // apiURL + path (leading "/")
  Factory,     // factoryURL + path (leading "/")
  Billing,     // billingURL + path (leading "/")
};

// One request as a command builds it, once: the dry run shows it and the client sends it,
// so the two cannot disagree.
struct Request {
  Service service = Service::Gateway;
  std::string method;
  std::string path;   // may carry a query of its own
  std::string query;  // already encoded, without the "?"; empty for none
  std::optional<Value> body;
  // The answer's purpose is a secret (a payload, a kubeconfig, a key, a credential, a
  // presigned link): the HTTP trace names its size and type and never shows it, whatever
  // its shape. Set by Secret.
  bool secretAnswer = false;
};

// Requests to each service.
Request OpenStack(std::string method, std::string path, std::optional<Value> body = std::nullopt);
Request Kubernetes(std::string method, std::string path, std::optional<Value> body = std::nullopt);
Request Gateway(std::string method, std::string path, std::optional<Value> body = std::nullopt);
Request Factory(std::string method, std::string path, std::optional<Value> body = std::nullopt);
Request Billing(std::string method, std::string path, std::optional<Value> body = std::nullopt);
// The request with its answer marked as a secret (Request::secretAnswer).
Request Secret(Request r);

// The base URLs of the three services; trailing "/" are dropped when a URL is made.
struct Endpoints {
  std::string api, factory, billing;
};

// The full URL of a request: the one place where service, path and query are joined.
std::string URL(const Endpoints& bases, const Request& r);

// HTML form encoding: fields in ascending order of their names, percent-encoded, space as
// "+". Also what Request::query holds for values that must be query-escaped.
std::string FormEncode(std::vector<std::pair<std::string, std::string>> fields);

// One per command run. Requests share one HTTPS connection; methods throw Error for an
// API or transport failure and RequestError for the plain ones.
class Client {
 public:
  // Base URLs lose their trailing "/"; an empty token sends no Authorization, an empty
  // project no X-VESK-Project. timeout <= 0 means kDefaultTimeout. With a CA bundle path
  // the bundle is read and checked here, before any request; throws RequestError
  // "read CA bundle %s: %w" or "CA bundle %s carries no usable PEM certificates".
  // bodyCap lowers kMaxBodyBytes (tests, which would not send 32 MiB for every case).
  static Client New(std::string_view apiURL, std::string_view factoryURL, std::string_view billingURL,
                    std::string_view caCertPath, std::string_view token, std::string_view project,
                    std::chrono::milliseconds timeout, std::size_t bodyCap = kMaxBodyBytes);
  // The same client over a given transport (tests, or a caller with its own).
  static Client WithHTTP(std::shared_ptr<veskhttp::HttpClient> http, std::string_view apiURL,
                         std::string_view factoryURL, std::string_view billingURL, std::string_view token,
                         std::string_view project);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // One request to a full URL: body sent as compact JSON; a 2xx answer decoded (an empty
  // one is {}), anything from 300 on thrown as Error.
  Value Do(std::string_view method, std::string_view url, const std::optional<Value>& body = std::nullopt) const;
  // The request to its URL (see URL), as Do.
  Value Send(const Request& r) const;
  // The same, with the 2xx body as it came (Accept "*/*"); errors as Do.
  std::string SendText(const Request& r) const;
  // Send in two steps, so that one answer can be decoded while the next request is
  // under way: Fetch fails as Send does before decoding, Decode as Send does after.
  struct Answer {
    std::string method, url, body;
  };
  Answer Fetch(const Request& r) const;
  static Value Decode(const Answer& a);

  // Operations of the platform API client; each returns the decoded answer (null for an
  // empty one) or throws the Error that sdkError makes.
  Value Whoami() const;
  Value CredentialCreate(std::string_view kind, int64_t tier, std::string_view label,
                         std::optional<int64_t> expiresInDays) const;
  Value CredentialList() const;
  Value CredentialRevoke(std::string_view credentialID) const;
  Value OrgUserList(std::string_view projectID, bool all) const;
  Value OrgUserInvite(std::string_view email, std::string_view displayName, std::string_view role,
                      std::string_view projectID) const;
  Value OrgUserRemove(std::string_view userID) const;

  const std::string& apiURL() const;
  const std::string& factoryURL() const;
  const std::string& billingURL() const;
  const std::string& token() const;
  const std::string& project() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veskclient
