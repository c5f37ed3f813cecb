// The lossless TOML parser on a 2 MiB Codex-like configuration: parse,
// parse + print, parse + one edit + print, and the plain reading, beside
// toml++'s parse of the same text.
#include <benchmark/benchmark.h>

#include <string>

#include "ortavi_platform/toml.hpp"
#include "ortavi_platform_testing/toml_codex_text.hpp"

#if __has_include(<toml++/toml.h>)
#include <toml++/toml.h>
// Set only when the header is found, so a build without toml++ drops just the comparison benchmark
// at the end and still compiles.
#define ORTAVI_HAVE_TOMLPP 1
#endif

namespace otoml = ortavi_platform::toml;

namespace {

// The text is generated on the first call and kept for the whole run. Each benchmark binds the
// reference before its loop, so generation stays out of the timing and all of them read the same
// bytes.
const std::string& codex_file() {
  static const std::string text = toml_test::codex_text(2 * 1024 * 1024);
  return text;
}

void BM_LosslessParse(benchmark::State& state) {
  const std::string& text = codex_file();
  for (auto _ : state) {
    auto doc = otoml::Document::parse(text);
    benchmark::DoNotOptimize(doc.ok());
  }
  // Total bytes over all iterations, which the library divides by the measured time: 10 iterations
  // over a 2 MiB text count as 20 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LosslessParse)->Unit(benchmark::kMillisecond);

void BM_LosslessParsePrint(benchmark::State& state) {
  const std::string& text = codex_file();
  for (auto _ : state) {
    auto doc = otoml::Document::parse(text);
    std::string out = doc->print();
    // The round trip must give back the input byte for byte. This comparison runs inside the loop,
    // so its cost is part of the figure.
    if (out != text) state.SkipWithError("print differs");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LosslessParsePrint)->Unit(benchmark::kMillisecond);

void BM_LosslessParseEditPrint(benchmark::State& state) {
  const std::string& text = codex_file();
  for (auto _ : state) {
    // A fresh document each time, because the edit below changes it; reusing one would insert the
    // same table into an already edited document.
    auto doc = otoml::Document::parse(text);
    auto providers = doc->root().table("model_providers");
    auto corva = providers->insert_table("corva");
    auto st = corva->set("name", otoml::Value::string("Corvana"));
    if (!st.ok()) state.SkipWithError("edit failed");
    std::string out = doc->print();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LosslessParseEditPrint)->Unit(benchmark::kMillisecond);

void BM_PlainRead(benchmark::State& state) {
  const std::string& text = codex_file();
  for (auto _ : state) {
    auto v = otoml::read(text);
    benchmark::DoNotOptimize(v.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

#ifdef ORTAVI_HAVE_TOMLPP
void BM_TomlppParse(benchmark::State& state) {
  const std::string& text = codex_file();
  for (auto _ : state) {
    try {
      // With exceptions enabled, toml++ reports a syntax error by throwing, so the handler turns a
      // refusal into a skipped benchmark.
      auto t = toml::parse(text);
      benchmark::DoNotOptimize(t.size());
    } catch (const std::exception&) {
      state.SkipWithError("toml++ refused the file");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TomlppParse)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
