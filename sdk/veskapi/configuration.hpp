// The platform API client's configuration: base URLs, headers added to every request,
// the user agent and the HTTP client requests go through.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veskhttp {
class HttpClient;
}  // namespace veskhttp

namespace veskapi {

using veskhttp::HttpClient;

struct ServerVariable {
  std::string Description;
  std::string DefaultValue;
  std::vector<std::string> EnumValues;
};

struct ServerConfiguration {
  std::string URL;
  std::string Description;
  std::map<std::string, ServerVariable> Variables;
};

using ServerConfigurations = std::vector<ServerConfiguration>;

// The URL of the server at index with each "{name}" replaced by the given variable or
// its default. Throws std::invalid_argument for a bad index or a value outside the enum.
std::string ServerURL(const ServerConfigurations& servers, std::size_t index,
                      const std::map<std::string, std::string>& variables);

struct Configuration {
  std::string Host;    // replaces the host of every request URL when non-empty
  std::string Scheme;  // replaces the scheme of every request URL when non-empty
  std::map<std::string, std::string> DefaultHeader;
  std::string UserAgent;
  bool Debug = false;
  ServerConfigurations Servers;
  std::map<std::string, ServerConfigurations> OperationServers;  // keyed by "Service.Operation"
  std::shared_ptr<HttpClient> HTTPClient;

  void AddDefaultHeader(std::string key, std::string value) { DefaultHeader[std::move(key)] = std::move(value); }
  // Base URL of an operation: its own first server when configured, else the first of
  // Servers. Throws std::invalid_argument when there is none.
  std::string ServerURLWithContext(std::string_view operationID) const;
};

// A configuration with one server whose URL is empty (paths stay relative until set).
Configuration NewConfiguration();

}  // namespace veskapi
