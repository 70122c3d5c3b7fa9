// The platform API client: one APIClient per configuration, one service object per API
// tag, one operation per endpoint. Operations return the decoded answer as a generic
// value together with the HTTP response, and throw on failure:
//   GenericOpenAPIError  an answer of 300 or above, or a 2xx body that cannot be decoded
//   TransportError       no answer (from the HTTP client)
//   BodyReadError        the answer's body broke off (carries the response)
//   std::invalid_argument a required body missing, or no server configured
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "veskapi/configuration.hpp"
#include "veskapi/http.hpp"
#include "veskapi/models.hpp"

namespace veskapi {

// Key of a call-context value; its text form is "auth " followed by the key.
struct contextKey {
  std::string key;
  std::string String() const { return "auth " + key; }
};
// The bearer token an operation sends as "Authorization: Bearer <token>".
inline const contextKey ContextAccessToken{"accesstoken"};
// Present (any value): the operation's answer is a secret (HTTPRequest::secretAnswer).
inline const contextKey ContextSecretAnswer{"secretanswer"};

// The values an operation reads from its caller; empty by default.
class Context {
 public:
  Context WithValue(const contextKey& key, std::string value) const;
  // The value under key, or nullptr.
  const std::string* Value(const contextKey& key) const;

 private:
  std::map<std::string, std::string> values_;
};

// The error of every failed operation: the raw body (possibly empty), the error text, the
// decoded 422 model when there was one, and the response when one arrived.
class GenericOpenAPIError : public std::exception {
 public:
  GenericOpenAPIError(std::string body, std::string error, std::optional<HTTPResponse> response = std::nullopt,
                      std::optional<HTTPValidationError> model = std::nullopt);
  const char* what() const noexcept override { return error_.c_str(); }
  const std::string& Body() const noexcept { return body_; }
  const std::string& Error() const noexcept { return error_; }
  const std::optional<HTTPValidationError>& Model() const noexcept { return model_; }
  const std::optional<HTTPResponse>& Response() const noexcept { return response_; }

 private:
  std::string body_;
  std::string error_;
  std::optional<HTTPResponse> response_;
  std::optional<HTTPValidationError> model_;
};

// What an operation gives back: the decoded body (null for an empty body) and the response.
struct APIResult {
  veskjson::Value value;
  HTTPResponse response;
};

class APIClient;

class AuthAPIService {
 public:
  explicit AuthAPIService(const APIClient& client) : client_(&client) {}
  // GET /v1/whoami
  APIResult WhoamiV1WhoamiGet(const Context& ctx) const;

 private:
  const APIClient* client_;
};

class CredentialsAPIService {
 public:
  explicit CredentialsAPIService(const APIClient& client) : client_(&client) {}
  // POST /v1/credentials; the body is required.
  APIResult CreateCredentialV1CredentialsPost(const Context& ctx,
                                              const std::optional<CredentialCreate>& credentialCreate) const;
  // GET /v1/credentials?include_revoked=...; false when not given.
  APIResult ListCredentialsV1CredentialsGet(const Context& ctx, std::optional<bool> includeRevoked = std::nullopt) const;
  // DELETE /v1/credentials/{credential_id}
  APIResult RevokeCredentialV1CredentialsCredentialIdDelete(const Context& ctx, std::string_view credentialId) const;
  // GET /v1/org/users; each query parameter only when given.
  APIResult ListOrgUsersV1OrgUsersGet(const Context& ctx, const std::optional<std::string>& projectId = std::nullopt,
                                      const std::optional<std::string>& scope = std::nullopt) const;
  // POST /v1/org/users/invite; the body is required.
  APIResult InviteOrgUserV1OrgUsersInvitePost(const Context& ctx, const std::optional<UserInvite>& userInvite) const;
  // DELETE /v1/org/users/{user_id}
  APIResult RemoveOrgUserV1OrgUsersUserIdDelete(const Context& ctx, std::string_view userId) const;

 private:
  const APIClient* client_;
};

class APIClient {
 public:
  explicit APIClient(Configuration cfg);
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  const Configuration& GetConfig() const { return cfg_; }

  AuthAPIService AuthAPI;
  CredentialsAPIService CredentialsAPI;

  // The machinery every operation runs through.
  // Builds the request: URL with Host/Scheme applied and the query merged in (form-encoded,
  // sorted, brackets of names kept), the body written as JSON plus a line break, the
  // operation's headers, User-Agent, Authorization from ctx and every default header.
  HTTPRequest prepareRequest(const Context& ctx, std::string_view path, std::string_view method,
                             const std::optional<veskjson::Value>& postBody, const Headers& headerParams,
                             const QueryParams& queryParams) const;
  // Sends through the configured HTTP client (TransportError without one).
  HTTPResponse callAPI(const HTTPRequest& request) const;
  // Decodes a 2xx body by its content type: empty gives null, JSON is parsed, XML is kept
  // as text; anything else throws std::runtime_error "undefined response type".
  veskjson::Value decode(std::string_view body, std::string_view contentType) const;
  // Sends and turns the answer into a result or a GenericOpenAPIError; a 422 answer is
  // decoded as HTTPValidationError when decode422 is set.
  APIResult execute(const HTTPRequest& request, bool decode422) const;

 private:
  Configuration cfg_;
};

// Makes a client; a configuration without an HTTP client keeps none, and operations then
// fail with a TransportError (the program always passes the gateway client's).
std::unique_ptr<APIClient> NewAPIClient(Configuration cfg);

// Header choice for an operation's media types: "application/json" when listed (any case);
// otherwise the first (Content-Type) or all joined by "," (Accept). Empty for none.
std::string selectHeaderContentType(const std::vector<std::string>& contentTypes);
std::string selectHeaderAccept(const std::vector<std::string>& accepts);
// Whether a content type names JSON (or XML): "(application|text)/" then optionally
// "anything+" then "json" ("xml"), without regard to case.
bool JsonCheck(std::string_view contentType);
bool XmlCheck(std::string_view contentType);

}  // namespace veskapi
