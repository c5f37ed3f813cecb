// The strict reader against nlohmann's own parser on a 2 MiB document.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "ortavi_platform/json.hpp"

namespace {

// Objects of mixed members (the shape of agents' configuration and of
// profile records), repeated until the text reaches 2 MiB.
const std::string& document() {
  // Built once, on the first call, by a lambda run on the spot. Both benchmarks call this ahead of
  // their loops, so generation is not timed and both parsers get identical bytes.
  static const std::string doc = [] {
    constexpr std::size_t kTarget = 2 * 1024 * 1024;
    std::string s = "[";
    char buf[512];
    // The size is tested before an object is added, so the text may pass the target by part of one
    // object.
    for (int i = 0; s.size() < kTarget; ++i) {
      std::snprintf(buf, sizeof buf,
                    "%s{\"id\":%d,\"name\":\"model-%d\",\"baseUrl\":\"https://relay.example/v1/%d\","
                    "\"ratio\":%d.%03d,\"enabled\":%s,\"tags\":[\"a\",\"\\u4e2d\\u6587\",\"c\\n\"],"
                    "\"limits\":{\"context\":%d,\"output\":null,\"nested\":{\"x\":[1,2,3]}},"
                    "\"note\":\"\xE4\xB8\xAD\xE6\x96\x87 text %d\"}",
                    i == 0 ? "" : ",", i, i, i, i % 100, i % 1000, i % 2 ? "true" : "false", 128000 + i, i);
      s += buf;
    }
    s += "]";
    return s;
  }();
  return doc;
}

void BM_ParseStrict(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto r = ortavi_platform::json::parse_strict(doc);
    if (!r.ok()) state.SkipWithError("document refused");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ParseStrict)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // With exceptions off, a syntax error gives a discarded value, which is tested next.
    auto v = nlohmann::json::parse(doc, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) state.SkipWithError("document refused");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace
