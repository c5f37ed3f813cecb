// YAML on a 2 MiB Harness-like file: the tree's parse + one edit + print and
// the plain reading, beside libfyaml's bare event parse of the same text
// (and libyaml's, when it is installed); the Ratio benchmarks pair each with
// libfyaml's parse in one run and print the ratio (see paired.hpp).
#include <libfyaml.h>
#ifdef ORTAVI_HAVE_LIBYAML
#include <yaml.h>
#endif

#include <benchmark/benchmark.h>

#include <string>

#include "ortavi_platform/yaml.hpp"
#include "paired.hpp"

namespace yaml = ortavi_platform::yaml;
namespace json = ortavi_platform::json;

namespace {

const std::string& text() {
  static const std::string t = [] {
    std::string s = "# Harness patch file\n# records are matched by id\n\n";
    // The size is tested before each record is added, so the last one may pass the bound of 2 MiB
    // less 512 bytes. A record with a four-digit number takes about 270 bytes, so the text still
    // ends below 2 MiB and holds well over 5001 records, which the edits of record-5000 rely on.
    for (int i = 0; s.size() < (2u << 20) - 512; ++i) {
      const std::string n = std::to_string(i);
      s += "- id: record-" + n + "   # record " + n + "\n";
      // Every third record, starting with 0, is disabled: 0 and 3 get "true", 1 and 2 get "false".
      s += "  disabled: " + std::string(i % 3 ? "false" : "true") + "\n";
      s += "  config:\n";
      s += "    # where requests go\n";
      s += "    baseURL: https://api.example.com/v" + n + "\n";
      s += "    apiKeyEnv: 'KEY_" + n + "'\n";
      s += "    timeoutMs: " + std::to_string(1000 + i) + "\n";
      s += "    models: [{id: m-" + n + "}, {id: \"r-" + n + "\"}]\n";
      s += "    notes: |\n      line one of " + n + "\n      line two\n\n";
    }
    return s;
  }();
  return t;
}

// Takes the place of libfyaml's output function, so diagnostics are dropped instead of printed
// during a measurement.
void quiet(struct fy_diag*, void*, const char*, size_t) {}

// The parser is set up as the tree sets up its own (flags, quiet diagnostics,
// no mmap), so that the two figures differ only by the tree's work.

// The events of the whole text; false when libfyaml refuses it.
bool libfyaml_parse() {
  const std::string& t = text();
  fy_diag_cfg dc;
  fy_diag_cfg_default(&dc);
  dc.fp = nullptr;
  dc.output_fn = quiet;
  dc.colorize = false;
  fy_diag* diag = fy_diag_create(&dc);
  fy_parse_cfg cfg{};
  // Combining the enumerators with | gives an integer, which C++ does not convert back to the enum
  // type without the cast.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE |
                                              FYPCF_DISABLE_MMAP_OPT);
  cfg.diag = diag;
  fy_parser* p = fy_parser_create(&cfg);
  fy_parser_set_string(p, t.data(), t.size());
  std::size_t events = 0;
  // A null event means either the end of the stream or an error, so the loop alone cannot tell
  // success from failure; the stream error is asked for afterwards, while the parser still exists.
  while (fy_event* e = fy_parser_parse(p)) {
    fy_parser_event_free(p, e);
    ++events;
  }
  const bool ok = !fy_parser_get_stream_error(p);
  fy_parser_destroy(p);
  // Drops the reference taken at creation, after the parser that reports through this object is
  // gone.
  fy_diag_unref(diag);
  benchmark::DoNotOptimize(events);
  return ok;
}

void BM_LibfyamlParse(benchmark::State& state) {
  for (auto _ : state) {
    if (!libfyaml_parse()) state.SkipWithError("libfyaml refused the text");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_LibfyamlParse)->Unit(benchmark::kMillisecond);

#ifdef ORTAVI_HAVE_LIBYAML
void BM_LibyamlParse(benchmark::State& state) {
  const std::string& t = text();
  for (auto _ : state) {
    yaml_parser_t p;
    yaml_parser_initialize(&p);
    // libyaml keeps the pointer and does not copy the input, so the text must outlive the parser;
    // the static string does.
    yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(t.data()), t.size());
    std::size_t events = 0;
    for (;;) {
      yaml_event_t e;
      if (!yaml_parser_parse(&p, &e)) {
        state.SkipWithError("libyaml refused the text");
        break;
      }
      // The type is read before the event is deleted, since deletion clears the structure. The end
      // event is still counted, then ends the loop.
      const bool end = e.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&e);
      ++events;
      if (end) break;
    }
    yaml_parser_delete(&p);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_LibyamlParse)->Unit(benchmark::kMillisecond);
#endif

void BM_TreeParseEditPrint(benchmark::State& state) {
  const std::string& t = text();
  // Parsed once before the loop, so reading the replacement value is not part of the measured
  // work.
  const json::Value model = json::parse_strict(R"([{"id":"relay-model"}])").value();
  for (auto _ : state) {
    auto tree = yaml::Tree::parse(t);
    if (!tree.ok()) {
      state.SkipWithError("tree refused the text");
      break;
    }
    const yaml::Node root = *tree->root();
    // Record numbers start at 0 and follow the order of the sequence, so record-5000 is the item
    // at index 5000, well inside the text rather than at its start.
    auto i = tree->find_id(root, "record-5000");
    auto config = tree->find(tree->item(root, i.value_or(0)), "config");
    // The test for a missing config comes first, so it is dereferenced only when found. The set
    // replaces the two-entry list of that record with the single relay model.
    if (!config || !tree->set(*config, "models", model).ok()) {
      state.SkipWithError("edit failed");
      break;
    }
    std::string out = tree->print();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_TreeParseEditPrint)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
  const std::string& t = text();
  for (auto _ : state) {
    auto v = yaml::read(t);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

// The same work as one pass of BM_TreeParseEditPrint, as a function that reports failure by its
// result, the form in which libfyaml_parse is also handed to bench::paired. The replacement value
// is static, so later calls do not parse it again.
bool tree_edit_print() {
  static const json::Value model = json::parse_strict(R"([{"id":"relay-model"}])").value();
  auto tree = yaml::Tree::parse(text());
  if (!tree.ok()) return false;
  const yaml::Node root = *tree->root();
  auto i = tree->find_id(root, "record-5000");
  auto config = tree->find(tree->item(root, i.value_or(0)), "config");
  if (!config || !tree->set(*config, "models", model).ok()) return false;
  std::string out = tree->print();
  benchmark::DoNotOptimize(out);
  return true;
}

// The figures: ours over libfyaml's event parse, measured side by side.
void BM_RatioRead(benchmark::State& state) {
  // Our reading goes first and libfyaml's parse second, matching the order of the ratio. Both
  // return true on success.
  bench::paired(
      state,
      [] {
        auto v = yaml::read(text());
        benchmark::DoNotOptimize(v);
        return v.ok();
      },
      libfyaml_parse);
}
// The count is fixed at 30 instead of being chosen by the library, and manual time means the
// reported time is the one set on the state for each iteration, not the length of the loop body.
BENCHMARK(BM_RatioRead)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RatioTreeParseEditPrint(benchmark::State& state) { bench::paired(state, tree_edit_print, libfyaml_parse); }
BENCHMARK(BM_RatioTreeParseEditPrint)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
