// Times JMESPath evaluation over a ~15 MB list of servers: each expression is
// compiled once, then searched per iteration. Parse and compile are timed apart.
#include <benchmark/benchmark.h>

#include <string>

#include "jmespath/jmespath.hpp"
#include "jmespath_servers.hpp"

namespace {

// The document goes through the JSON reader, as a real response would.
const std::string& serversText() {
  static const std::string text = veskjson::Write(benchdata::Servers());
  return text;
}

const veskjson::Value& servers() {
  static const veskjson::Value doc = veskjson::Parse(serversText());
  return doc;
}

void parseDocument(benchmark::State& state) {
  const std::string& text = serversText();
  for (auto _ : state) benchmark::DoNotOptimize(veskjson::Parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void compile(benchmark::State& state, const char* expression) {
  for (auto _ : state) benchmark::DoNotOptimize(jmespath::Expression::Compile(expression));
}

void search(benchmark::State& state, const char* expression) {
  const veskjson::Value& doc = servers();
  const auto expr = jmespath::Expression::Compile(expression);
  for (auto _ : state) benchmark::DoNotOptimize(expr.Search(doc));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * doc.asArray().size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("servers", std::to_string(servers().asArray().size()));
  benchmark::AddCustomContext("document_bytes", std::to_string(serversText().size()));
  benchmark::RegisterBenchmark("Parse/servers", parseDocument)->Unit(benchmark::kMillisecond);
  for (const char* e : benchdata::kExpressions) {
    benchmark::RegisterBenchmark((std::string("Compile/") + e).c_str(), compile, e);
  }
  for (const char* e : benchdata::kExpressions) {
    benchmark::RegisterBenchmark((std::string("Search/") + e).c_str(), search, e)->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
