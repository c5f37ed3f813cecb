// The lossless TOML parser on a 2 MiB Codex-like configuration: parse,
// parse + print, parse + one edit + print, and the plain reading, beside
// toml++'s parse of the same text.
#include <benchmark/benchmark.h>

#include <string>

#include "ortavi_platform/toml.hpp"

#if __has_include(<toml++/toml.h>)
#include <toml++/toml.h>
#define ORTAVI_HAVE_TOMLPP 1
#endif

namespace otoml = ortavi_platform::toml;

namespace {

const std::string& codex_file() {
  static const std::string text = [] {
    std::string s =
        "# Codex configuration\n"
        "model = \"gpt-5-codex\"  # default\n"
        "model_reasoning_effort = \"high\"\n"
        "approval_policy = \"on-request\"\n"
        "features.web_search_request = true\n\n";
    int i = 0;
    while (s.size() < 2 * 1024 * 1024) {
      std::string n = std::to_string(i++);
      s += "# project " + n + "\n";
      s += "[projects.\"/home/user/src/project-" + n + "\"]\n";
      s += "trust_level = \"trusted\"\n\n";
      s += "[profiles.p" + n + "]\n";
      s += "model = \"o3\"   # reasoning\n";
      s += "model_provider = \"prov" + n + "\"\n";
      s += "features = { web = true, compress = false }\n";
      s += "sandbox.mode = 'workspace-write'\n";
      s += "sandbox.network_access = false\n\n";
      s += "[model_providers.prov" + n + "]\n";
      s += "name = \"Provider " + n + "\"\n";
      s += "base_url = \"https://api.example.com/v1\"\n";
      s += "wire_api = \"responses\"\n";
      s += "request_max_retries = 4\n";
      s += "stream_idle_timeout_ms = 300_000\n";
      s += "query_params = { api-version = \"2025-04-01-preview\" }\n\n";
      s += "[model_providers.prov" + n + ".http_headers]\n";
      s += "\"X-Team\" = \"core\"\n";
      s += "Authorization = \"Bearer abc\\u0041\"\n\n";
      s += "[mcp_servers.docs" + n + "]\n";
      s += "command = \"npx\"\n";
      s += "args = [\n  \"-y\",  # yes\n  \"docs-server@1.2.3\",\n]\n";
      s += "startup_timeout_sec = 12.5\n";
      s += "updated = 2025-01-02T03:04:05Z\n\n";
    }
    return s;
  }();
  return text;
}

void BM_LosslessParse(benchmark::State& state) {
  const std::string& text = codex_file();
  for (auto _ : state) {
    auto doc = otoml::Document::parse(text);
    benchmark::DoNotOptimize(doc.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LosslessParse)->Unit(benchmark::kMillisecond);

void BM_LosslessParsePrint(benchmark::State& state) {
  const std::string& text = codex_file();
  for (auto _ : state) {
    auto doc = otoml::Document::parse(text);
    std::string out = doc->print();
    if (out != text) state.SkipWithError("print differs");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LosslessParsePrint)->Unit(benchmark::kMillisecond);

void BM_LosslessParseEditPrint(benchmark::State& state) {
  const std::string& text = codex_file();
  for (auto _ : state) {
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
