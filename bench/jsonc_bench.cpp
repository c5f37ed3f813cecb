// JSONC tree on a 2 MiB commented settings file: parse, print, one edit.
#include <benchmark/benchmark.h>

#include <string>

#include "ortavi_platform/json.hpp"
#include "ortavi_platform/jsonc.hpp"

namespace json = ortavi_platform::json;
namespace jsonc = ortavi_platform::jsonc;

namespace {

constexpr std::size_t kSize = 2 * 1024 * 1024;

// Nested objects, arrays, comments and trailing commas, as people write them.
const std::string& sample() {
  static const std::string text = [] {
    std::string s = "// generated settings\n{\n  \"$schema\": \"https://example.invalid/schema.json\",\n";
    for (int i = 0; s.size() < kSize - 200; ++i) {
      std::string n = std::to_string(i);
      s += "  // entry " + n + "\n";
      s += "  \"section_" + n + "\": {\n";
      s += "    \"name\": \"Section \\\"" + n + "\\\" \xe2\x80\x94 caf\xc3\xa9\",\n";
      s += "    \"enabled\": " + std::string(i % 2 ? "true" : "false") + ", /* toggled */\n";
      s += "    \"weight\": " + std::to_string(i * 0.25) + ",\n";
      s += "    \"tags\": [\"a\", \"b\", " + n + ", null,],\n";
      s += "    \"env\": {\"KEY_" + n + "\": \"value-" + n + "\", \"PATH\": \"/usr/bin:/bin\"},\n";
      s += "  },\n";
    }
    s += "  \"model\": \"opus\"\n}\n";
    return s;
  }();
  return text;
}

void BM_JsoncParse(benchmark::State& state) {
  const std::string& text = sample();
  for (auto _ : state) {
    auto doc = jsonc::Document::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsoncParse)->Unit(benchmark::kMillisecond);

void BM_JsoncPrint(benchmark::State& state) {
  const std::string& text = sample();
  auto doc = jsonc::Document::parse(text);
  if (!doc.ok() || doc->print() != text) {
    state.SkipWithError("round trip failed");
    return;
  }
  for (auto _ : state) {
    std::string out = doc->print();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsoncPrint)->Unit(benchmark::kMillisecond);

// What one switch does to the file: parse, edit, print.
void BM_JsoncParseEditPrint(benchmark::State& state) {
  const std::string& text = sample();
  const json::Value env = {{"ANTHROPIC_AUTH_TOKEN", "sk-relay"}, {"ANTHROPIC_MODEL", "m1"}};
  for (auto _ : state) {
    auto doc = jsonc::Document::parse(text);
    if (!doc.ok()) {
      state.SkipWithError("parse failed");
      return;
    }
    jsonc::Object* root = doc->root_object();
    auto st = root->find("model")->set_value(json::Value("m1"));
    auto added = root->append("env", env);
    if (!st.ok() || !added.ok()) {
      state.SkipWithError("edit failed");
      return;
    }
    std::string out = doc->print();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsoncParseEditPrint)->Unit(benchmark::kMillisecond);

void BM_JsoncRead(benchmark::State& state) {
  const std::string& text = sample();
  for (auto _ : state) {
    auto v = jsonc::read(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsoncRead)->Unit(benchmark::kMillisecond);

// For scale: the value model's own reader on the same text, comments skipped
// (trailing commas removed first, which it does not accept).
void BM_NlohmannParseSameText(benchmark::State& state) {
  std::string text = sample();
  for (std::size_t p; (p = text.find(",]")) != std::string::npos;) text.erase(p, 1);
  for (std::size_t p; (p = text.find(",\n  }")) != std::string::npos;) text.erase(p, 1);
  for (auto _ : state) {
    auto v = json::Value::parse(text, nullptr, false, /*ignore_comments=*/true);
    if (v.is_discarded()) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseSameText)->Unit(benchmark::kMillisecond);

}  // namespace
