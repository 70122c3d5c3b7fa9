/*
 * Finds, sets and removes headers by name, ignoring letter case.
 */
#include "http/http.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace veskhttp {

// Returns the first match; the pointer refers into headers and may dangle once the list changes.
const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (vesktext::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

// Removing every match first leaves one entry.
void SetHeader(Headers& headers, std::string_view name, std::string value) {
  DelHeader(headers, name);
  headers.emplace_back(std::string(name), std::move(value));
}

void DelHeader(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return vesktext::EqualFold(h.first, name); });
}

}  // namespace veskhttp
