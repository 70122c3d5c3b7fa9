// Helpers shared by the files of veskout.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace veskout {


// Key order of YAML mappings: byte order, except that runs of digits compare by
// their numeric value (a2 < a10). Distinct keys never compare equal.
bool naturalLess(std::string_view a, std::string_view b);
// True when s may be written as a plain scalar and reads back as this same text.
bool plainSafe(std::string_view s);
// WriteYAML's document straight to the stream, in pieces; the stream's state tells
// whether writing failed.
void writeYAML(std::ostream& out, const veskjson::Value& v);
// A YAML document holding one mapping whose entries keep the given order.
std::string writeYAMLMapping(const std::vector<std::pair<std::string_view, const veskjson::Value*>>& entries);

}  // namespace veskout
