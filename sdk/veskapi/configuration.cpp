/*
 * Builds the base URL of a request from a list of servers. ServerURLWithContext picks an
 * operation's own list or the shared one and asks ServerURL for entry 0 with no variables, so
 * defaults fill the placeholders. NewConfiguration supplies one entry, so a fresh configuration
 * resolves to an empty URL instead of throwing.
 */
#include "veskapi/configuration.hpp"

#include <algorithm>
#include <stdexcept>

namespace veskapi {

std::string ServerURL(const ServerConfigurations& servers, std::size_t index,
                      const std::map<std::string, std::string>& variables) {
  if (index >= servers.size()) {
    // The cast to long precedes the subtraction, so an empty list reports -1 rather than a huge
    // unsigned number.
    throw std::invalid_argument("index " + std::to_string(index) + " out of range " +
                                std::to_string(static_cast<long>(servers.size()) - 1));
  }
  const ServerConfiguration& server = servers[index];
  std::string url = server.URL;
  for (const auto& [name, variable] : server.Variables) {
    std::string value = variable.DefaultValue;
    if (auto it = variables.find(name); it != variables.end()) {
      value = it->second;
      const auto& allowed = variable.EnumValues;
      // Values from the caller are checked, defaults are not; an empty enum accepts anything.
      if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
        std::string list;
        for (const auto& a : allowed) list += (list.empty() ? "" : " ") + a;
        throw std::invalid_argument("the variable " + name + " in the server URL has invalid value " + value +
                                    ". Must be [" + list + "]");
      }
    }
    const std::string placeholder = "{" + name + "}";
    // The search resumes after the inserted value, so a value containing its own placeholder
    // cannot loop forever.
    for (std::size_t at = url.find(placeholder); at != std::string::npos; at = url.find(placeholder, at + value.size())) {
      url.replace(at, placeholder.size(), value);
    }
  }
  return url;
}

std::string Configuration::ServerURLWithContext(std::string_view operationID) const {
  if (auto it = OperationServers.find(std::string(operationID)); it != OperationServers.end()) {
    return ServerURL(it->second, 0, {});
  }
  return ServerURL(Servers, 0, {});
}

Configuration NewConfiguration() {
  Configuration cfg;
  cfg.Servers.push_back(ServerConfiguration{"", "No description provided", {}});
  return cfg;
}

}  // namespace veskapi
