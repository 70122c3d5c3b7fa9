// The JSON reader: any bytes either parse or fail with ParseError, and what parses
// writes back to text that reads as the same value (or, for a number beyond the range
// of a double, is refused by the writer as JSON cannot carry it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  veskjson::Value v;
  try {
    v = veskjson::Parse(text);
  } catch (const veskjson::ParseError&) {
    return 0;
  }
  veskjson::FormatDefault(v);
  try {
    if (!(veskjson::Parse(veskjson::Write(v)) == v)) std::abort();
    if (!(veskjson::Parse(veskjson::Write(v, {.indent = 2, .escapeHTML = true})) == v)) std::abort();
  } catch (const veskjson::WriteError&) {
  }
  return 0;
}
