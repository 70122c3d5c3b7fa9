// Operations of the "credentials" tag: scoped credentials and organisation users.
#include "veskapi/client.hpp"

namespace veskapi {

namespace {

// Content-Type depends on the list: an empty one makes selectHeaderContentType return an empty
// string, and the header is then left out, as for the GET and DELETE operations here. Accept comes
// from a fixed one-entry list, so it is always "application/json".
Headers operationHeaders(const std::vector<std::string>& contentTypes) {
  Headers headers;
  if (auto ct = selectHeaderContentType(contentTypes); !ct.empty()) headers.emplace_back("Content-Type", ct);
  if (auto accept = selectHeaderAccept({"application/json"}); !accept.empty()) headers.emplace_back("Accept", accept);
  return headers;
}

// Fills the first "{name}" in path; a path without that placeholder comes back unchanged. The
// value is escaped as it goes in because prepareRequest later parses the whole URL again: the user
// id "u?1" becomes "u%3F1", so its question mark cannot begin the query.
std::string replaceParam(std::string path, std::string_view name, std::string_view value) {
  std::string placeholder = "{";
  placeholder.append(name).append("}");
  if (auto at = path.find(placeholder); at != std::string::npos) path.replace(at, placeholder.size(), PathEscape(value));
  return path;
}

}  // namespace

// The body arrives as an optional so that its absence can be reported here, before a request is
// built or sent. The server URL is resolved first, so a failure there is what the caller sees when
// both are wrong.
APIResult CredentialsAPIService::CreateCredentialV1CredentialsPost(
    const Context& ctx, const std::optional<CredentialCreate>& credentialCreate) const {
  // This text is the key under which the configuration can hold servers for this one operation, so
  // it has to stay equal to the key used there.
  const std::string base =
      client_->GetConfig().ServerURLWithContext("CredentialsAPIService.CreateCredentialV1CredentialsPost");
  const std::string path = base + "/v1/credentials";
  // Must come before prepareRequest, whose arguments dereference the optional; doing that to an
  // empty one is undefined behaviour.
  if (!credentialCreate) throw std::invalid_argument("credentialCreate is required and must be specified");
  HTTPRequest req =
      client_->prepareRequest(ctx, path, "POST", credentialCreate->ToMap(), operationHeaders({"application/json"}), {});
  return client_->execute(req, true);
}

APIResult CredentialsAPIService::ListCredentialsV1CredentialsGet(const Context& ctx,
                                                                 std::optional<bool> includeRevoked) const {
  const std::string base =
      client_->GetConfig().ServerURLWithContext("CredentialsAPIService.ListCredentialsV1CredentialsGet");
  const std::string path = base + "/v1/credentials";
  // The parameter is sent even when the caller gave nothing: an empty optional goes out as
  // include_revoked=false.
  QueryParams query{{"include_revoked", includeRevoked.value_or(false) ? "true" : "false"}};
  HTTPRequest req = client_->prepareRequest(ctx, path, "GET", std::nullopt, operationHeaders({}), query);
  return client_->execute(req, true);
}

APIResult CredentialsAPIService::RevokeCredentialV1CredentialsCredentialIdDelete(const Context& ctx,
                                                                                 std::string_view credentialId) const {
  const std::string base = client_->GetConfig().ServerURLWithContext(
      "CredentialsAPIService.RevokeCredentialV1CredentialsCredentialIdDelete");
  // An id with a slash still stays one path segment: "a/b c;d@e" is sent as "a%2Fb%20c%3Bd@e".
  const std::string path = replaceParam(base + "/v1/credentials/{credential_id}", "credential_id", credentialId);
  HTTPRequest req = client_->prepareRequest(ctx, path, "DELETE", std::nullopt, operationHeaders({}), {});
  return client_->execute(req, true);
}

APIResult CredentialsAPIService::ListOrgUsersV1OrgUsersGet(const Context& ctx,
                                                           const std::optional<std::string>& projectId,
                                                           const std::optional<std::string>& scope) const {
  const std::string base =
      client_->GetConfig().ServerURLWithContext("CredentialsAPIService.ListOrgUsersV1OrgUsersGet");
  const std::string path = base + "/v1/org/users";
  QueryParams query;
  // Only absence drops a parameter; an optional that holds an empty string still adds its pair.
  // The order of these two lines does not matter, since the query is sorted when the request is
  // built.
  if (projectId) query.emplace_back("project_id", *projectId);
  if (scope) query.emplace_back("scope", *scope);
  HTTPRequest req = client_->prepareRequest(ctx, path, "GET", std::nullopt, operationHeaders({}), query);
  return client_->execute(req, true);
}

APIResult CredentialsAPIService::InviteOrgUserV1OrgUsersInvitePost(const Context& ctx,
                                                                   const std::optional<UserInvite>& userInvite) const {
  const std::string base =
      client_->GetConfig().ServerURLWithContext("CredentialsAPIService.InviteOrgUserV1OrgUsersInvitePost");
  const std::string path = base + "/v1/org/users/invite";
  if (!userInvite) throw std::invalid_argument("userInvite is required and must be specified");
  HTTPRequest req =
      client_->prepareRequest(ctx, path, "POST", userInvite->ToMap(), operationHeaders({"application/json"}), {});
  return client_->execute(req, true);
}

APIResult CredentialsAPIService::RemoveOrgUserV1OrgUsersUserIdDelete(const Context& ctx,
                                                                     std::string_view userId) const {
  const std::string base =
      client_->GetConfig().ServerURLWithContext("CredentialsAPIService.RemoveOrgUserV1OrgUsersUserIdDelete");
  const std::string path = replaceParam(base + "/v1/org/users/{user_id}", "user_id", userId);
  HTTPRequest req = client_->prepareRequest(ctx, path, "DELETE", std::nullopt, operationHeaders({}), {});
  return client_->execute(req, true);
}

}  // namespace veskapi
