// JMESPath compile and evaluate: the first line is the expression, the rest the data
// (a fixed document when it is not JSON). Failures are jmespath::Error and nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jmespath/jmespath.hpp"
#include "json/value.hpp"

namespace {

const veskjson::Value& fixedData() {
  static const veskjson::Value v = veskjson::Parse(
      R"({"servers":[{"id":"a","name":"web-1","status":"ACTIVE","vcpus":2,"tags":["x","y"],"addr":{"ip":"10.0.0.1"}},)"
      R"({"id":"b","name":"db","status":"ERROR","vcpus":8,"tags":[],"addr":null}],"count":2,"next":null,"ok":true})");
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::size_t nl = input.find('\n');
  const std::string_view expression = input.substr(0, nl);
  veskjson::Value data = fixedData();
  if (nl != std::string_view::npos) {
    try {
      data = veskjson::Parse(input.substr(nl + 1));
    } catch (const veskjson::ParseError&) {
    }
  }
  try {
    const auto compiled = jmespath::Expression::Compile(expression);
    const veskjson::Value result = compiled.Search(data);
    veskjson::Write(result);
  } catch (const jmespath::Error&) {
  } catch (const veskjson::WriteError&) {
    // A result JSON cannot hold (an infinity from arithmetic on huge numbers) is the
    // writer's refusal, reported to the user as such.
  }
  return 0;
}
