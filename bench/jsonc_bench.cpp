// JSONC on a 2 MiB commented settings file: the tree's parse, print and
// edit, and the plain reading; each paired with nlohmann's parse of the same
// text in one run, which prints the ratio (see paired.hpp).
#include <benchmark/benchmark.h>

#include <string>

#include "ortavi_platform/json.hpp"
#include "ortavi_platform/jsonc.hpp"
#include "paired.hpp"

namespace json = ortavi_platform::json;
namespace jsonc = ortavi_platform::jsonc;

namespace {

// A target, not an exact length: sample() stops adding sections once within 200 bytes of it, then
// writes the closing member.
constexpr std::size_t kSize = 2 * 1024 * 1024;

// Nested objects, arrays, comments and trailing commas, as people write them.
const std::string& sample() {
  // Built once and then shared, so every benchmark here works from the same text.
  static const std::string text = [] {
    std::string s = "// generated settings\n{\n  \"$schema\": \"https://example.invalid/schema.json\",\n";
    for (int i = 0; s.size() < kSize - 200; ++i) {
      std::string n = std::to_string(i);
      s += "  // entry " + n + "\n";
      s += "  \"section_" + n + "\": {\n";
      // Escaped quotes and multi-byte UTF-8 keep strings from being plain ASCII runs.
      s += "    \"name\": \"Section \\\"" + n + "\\\" \xe2\x80\x94 caf\xc3\xa9\",\n";
      s += "    \"enabled\": " + std::string(i % 2 ? "true" : "false") + ", /* toggled */\n";
      s += "    \"weight\": " + std::to_string(i * 0.25) + ",\n";
      // For i = 3 the line ends in 3, null,] and so carries a trailing comma; the comma after the
      // env object below is the section's other one. anchor_text() searches for exactly these two
      // spellings, so a change to this layout must be matched there.
      s += "    \"tags\": [\"a\", \"b\", " + n + ", null,],\n";
      s += "    \"env\": {\"KEY_" + n + "\": \"value-" + n + "\", \"PATH\": \"/usr/bin:/bin\"},\n";
      s += "  },\n";
    }
    // The last root member has no trailing comma. The editing benchmarks look up "model" and use
    // the result without a null check, so it must stay.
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
  // Printing must give back the input byte for byte before it is worth timing. The parse happens
  // once, outside the loop.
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
  // A list of pairs that each start with a string becomes a JSON object, here with two members.
  const json::Value env = {{"ANTHROPIC_AUTH_TOKEN", "sk-relay"}, {"ANTHROPIC_MODEL", "m1"}};
  for (auto _ : state) {
    // Parsed anew each round because the edits below change the tree; a reused one would already
    // hold the appended "env".
    auto doc = jsonc::Document::parse(text);
    if (!doc.ok()) {
      state.SkipWithError("parse failed");
      return;
    }
    jsonc::Object* root = doc->root_object();
    auto st = root->find("model")->set_value(json::Value("m1"));
    // The sections have an "env" of their own, but the root has none until this call.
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

// The same text for nlohmann, which skips comments but takes no trailing
// comma: those few bytes are taken out.
const std::string& anchor_text() {
  static const std::string text = [] {
    std::string t = sample();
    // Removes the comma in null,] from every section; the next loop takes the one between the env
    // object and the section's closing brace. Together they cover every trailing comma sample()
    // writes.
    for (std::size_t p; (p = t.find(",]")) != std::string::npos;) t.erase(p, 1);
    for (std::size_t p; (p = t.find(",\n  }")) != std::string::npos;) t.erase(p, 1);
    return t;
  }();
  return text;
}

// Returns false on a refusal instead of throwing, which is the form paired() expects of its
// anchor.
bool nlohmann_parse() {
  auto v = json::Value::parse(anchor_text(), nullptr, false, /*ignore_comments=*/true);
  benchmark::DoNotOptimize(v);
  return !v.is_discarded();
}

void BM_NlohmannParseSameText(benchmark::State& state) {
  for (auto _ : state) {
    if (!nlohmann_parse()) {
      state.SkipWithError("parse failed");
      return;
    }
  }
  // Counts the bytes of the shortened text, the one actually parsed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * anchor_text().size()));
}
BENCHMARK(BM_NlohmannParseSameText)->Unit(benchmark::kMillisecond);

// The figures: ours over nlohmann's parse, measured side by side.
void BM_RatioRead(benchmark::State& state) {
  // Argument 0 selects Names::any and 1 selects Names::unique, so the two runs show what the
  // choice costs.
  const jsonc::Names names = state.range(0) ? jsonc::Names::unique : jsonc::Names::any;
  bench::paired(
      state,
      [&] {
        auto v = jsonc::read(sample(), names);
        benchmark::DoNotOptimize(v);
        // The result wraps an optional, so success without a value also counts as a failure and
        // stops the run.
        return v.ok() && v->has_value();
      },
      nlohmann_parse);
}
// paired() reports its own measured time, which needs UseManualTime. It swaps the order every
// round, so 40 iterations give 20 with each side first.
BENCHMARK(BM_RatioRead)
    ->ArgName("unique")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RatioTreeParse(benchmark::State& state) {
  bench::paired(
      state,
      [] {
        // The tree is destroyed inside the lambda, so freeing it is part of our time, as freeing
        // the value is for nlohmann.
        auto doc = jsonc::Document::parse(sample());
        benchmark::DoNotOptimize(doc);
        return doc.ok();
      },
      nlohmann_parse);
}
BENCHMARK(BM_RatioTreeParse)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RatioParseEditPrint(benchmark::State& state) {
  const json::Value env = {{"ANTHROPIC_AUTH_TOKEN", "sk-relay"}, {"ANTHROPIC_MODEL", "m1"}};
  bench::paired(
      state,
      [&] {
        auto doc = jsonc::Document::parse(sample());
        if (!doc.ok()) return false;
        jsonc::Object* root = doc->root_object();
        // The operands run left to right and stop at the first failure, so "env" is appended only
        // after "model" was set.
        if (!root->find("model")->set_value(json::Value("m1")).ok() || !root->append("env", env).ok()) return false;
        std::string out = doc->print();
        benchmark::DoNotOptimize(out);
        return true;
      },
      nlohmann_parse);
}
BENCHMARK(BM_RatioParseEditPrint)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
