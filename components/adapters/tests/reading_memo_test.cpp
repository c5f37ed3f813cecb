#include "reading_memo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ortavi_adapters/documents.hpp"
#include "ortavi_adapters/patches.hpp"

namespace ortavi_adapters {
namespace {

namespace json = ortavi_platform::json;
using detail::ReadingMemo;

// A memo over the real format readers that counts the readings it asks for.
struct Counted {
  std::atomic<int> reads{0};
  ReadingMemo memo;
  Counted(std::size_t entries, std::size_t bytes)
      : memo(entries, bytes, [this](std::string_view text, std::string_view format) {
          ++reads;
          return documents::parse_data(text, format);
        }) {}
};

json::Value direct(std::string_view text, std::string_view format) {
  return documents::parse_data(text, format).value();
}

TEST(ReadingMemo, TheSameTextIsReadOnceAndSharesOneDocument) {
  Counted c(4, 1 << 20);
  const std::string text = "model = \"o3\"\n[projects.\"/w\"]\ntrust_level = \"trusted\"\n";
  auto a = c.memo.read(text, "toml");
  auto b = c.memo.read(std::string(text), "toml");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(c.reads, 1);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_TRUE(json::equal(**a, direct(text, "toml")));
}

TEST(ReadingMemo, ATextChangedByOneByteIsReadAnew) {
  Counted c(4, 1 << 20);
  const std::string first = "- id: llm\n  config:\n    baseURL: https://a.example\n";
  std::string second = first;
  second[second.size() - 2] = 'g';  // same length: the host's last letter
  ASSERT_EQ(first.size(), second.size());
  auto a = c.memo.read(first, "yaml");
  auto b = c.memo.read(second, "yaml");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(c.reads, 2);
  EXPECT_TRUE(json::equal(**a, direct(first, "yaml")));
  EXPECT_TRUE(json::equal(**b, direct(second, "yaml")));
  EXPECT_EQ((**b)[0]["config"]["baseURL"], "https://a.examplg");
  EXPECT_EQ(c.memo.entries(), 2u);
}

TEST(ReadingMemo, ARefusalIsNeverServedAsADocument) {
  Counted c(4, 1 << 20);
  const std::string bad = "{\"a\": 1,, }";
  const auto expected = documents::parse_data(bad, "json");
  ASSERT_FALSE(expected.ok());
  for (int i = 0; i < 3; ++i) {
    auto r = c.memo.read(bad, "json");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, expected.error().code);
    EXPECT_EQ(r.error().message, expected.error().message);
  }
  EXPECT_EQ(c.reads, 3);
  EXPECT_EQ(c.memo.entries(), 0u);
  EXPECT_EQ(c.memo.text_bytes(), 0u);
}

TEST(ReadingMemo, EachFormatOfOneTextIsItsOwnEntry) {
  Counted c(4, 1 << 20);
  // JSON with comments takes the trailing comma; strict JSON refuses it.
  const std::string text = "{\"theme\": \"dark\",}";
  auto loose = c.memo.read(text, "jsonc");
  ASSERT_TRUE(loose.ok());
  EXPECT_FALSE(c.memo.read(text, "json").ok());
  EXPECT_TRUE(c.memo.read(text, "jsonc").ok());
  EXPECT_EQ(c.reads, 2);

  // Both readable: still two readings, two entries.
  const std::string both = "{\"a\": [1, 2]}";
  auto as_json = c.memo.read(both, "json");
  auto as_yaml = c.memo.read(both, "yaml");
  ASSERT_TRUE(as_json.ok());
  ASSERT_TRUE(as_yaml.ok());
  EXPECT_NE(as_json->get(), as_yaml->get());
  EXPECT_EQ(c.reads, 4);
  EXPECT_EQ(c.memo.entries(), 3u);
}

TEST(ReadingMemo, TheEntryBoundDropsTheLeastRecentlyUsed) {
  Counted c(3, 1 << 20);
  auto text = [](int i) { return "{\"n\": " + std::to_string(i) + "}"; };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.memo.read(text(i), "json").ok());
  ASSERT_TRUE(c.memo.read(text(0), "json").ok());  // 0 used again: 1 is now the oldest
  ASSERT_TRUE(c.memo.read(text(3), "json").ok());
  EXPECT_EQ(c.memo.entries(), 3u);
  EXPECT_EQ(c.reads, 4);
  ASSERT_TRUE(c.memo.read(text(0), "json").ok());
  EXPECT_EQ(c.reads, 4);
  auto again = c.memo.read(text(1), "json");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(c.reads, 5);
  EXPECT_EQ((**again)["n"], 1);
  EXPECT_EQ(c.memo.entries(), 3u);
}

TEST(ReadingMemo, TheByteBoundHoldsAndALongerTextIsNotKept) {
  Counted c(16, 100);
  auto text = [](char fill) { return "{\"k\": \"" + std::string(30, fill) + "\"}"; };  // 39 bytes
  for (char f : {'a', 'b', 'c', 'd'}) {
    ASSERT_TRUE(c.memo.read(text(f), "json").ok());
    EXPECT_LE(c.memo.text_bytes(), 100u);
  }
  EXPECT_EQ(c.memo.entries(), 2u);
  EXPECT_EQ(c.memo.text_bytes(), 78u);

  const std::string long_text = "{\"k\": \"" + std::string(200, 'z') + "\"}";
  for (int i = 0; i < 2; ++i) {
    auto r = c.memo.read(long_text, "json");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(json::equal(**r, direct(long_text, "json")));
  }
  EXPECT_EQ(c.reads, 6);
  EXPECT_EQ(c.memo.entries(), 2u);  // the kept ones stay
  ASSERT_TRUE(c.memo.read(text('d'), "json").ok());
  EXPECT_EQ(c.reads, 6);
}

TEST(ReadingMemo, ManyThreadsAtOnceEachGetTheirTextsDocument) {
  Counted c(4, 1 << 20);
  std::vector<std::pair<std::string, std::string>> inputs;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    inputs.push_back({"- id: r" + n + "\n  config:\n    n: " + n + "\n", "yaml"});
    inputs.push_back({"n = " + n + "\n[t]\nx = \"" + n + "\"\n", "toml"});
  }
  inputs.push_back({"{ not json", "json"});
  std::vector<json::Value> expected;
  for (const auto& [t, f] : inputs) {
    auto r = documents::parse_data(t, f);
    expected.push_back(r.ok() ? *r : json::Value());
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 300; ++k) {
        const std::size_t i = static_cast<std::size_t>(t * 7 + k) % inputs.size();
        auto r = c.memo.read(inputs[i].first, inputs[i].second);
        const bool refused = expected[i].is_null();
        if (r.ok() == refused || (r.ok() && !json::equal(**r, expected[i]))) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(c.memo.entries(), 4u);
}

TEST(SharedData, IsTheReadingOfParseDataAndCheckedForItsRoot) {
  const std::string text = "{\"env\": {\"ANTHROPIC_MODEL\": \"m\"}}";
  auto a = documents::shared_data(text, "json");
  auto b = documents::shared_data(text, "json");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_TRUE(json::equal(**a, *documents::parse_data(text, "json")));

  // The same text behind a byte-order mark reads the same through patches.
  auto bom = patches::shared_data("\xEF\xBB\xBF" + text, "json");
  ASSERT_TRUE(bom.ok());
  EXPECT_EQ(bom->get(), a->get());

  // A root list: kept as read, yet refused where the format wants an object.
  EXPECT_TRUE(documents::shared_data("[1]", "json").ok());
  auto as_jsonc = documents::shared_data("[1]", "jsonc");
  ASSERT_FALSE(as_jsonc.ok());
  EXPECT_EQ(as_jsonc.error().code, documents::parse_data("[1]", "jsonc").error().code);
  EXPECT_FALSE(documents::shared_data("3", "json").ok());
  EXPECT_FALSE(documents::shared_data("3", "json").ok());
}

TEST(SharedData, ACopyFromParseDataLeavesTheSharedDocumentAsItWas) {
  const std::string text = "a = 1\n";
  auto copy = documents::parse_data(text, "toml");
  ASSERT_TRUE(copy.ok());
  (*copy)["a"] = 2;
  auto shared = documents::shared_data(text, "toml");
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ((**shared)["a"], 1);
  EXPECT_EQ((*documents::parse_data(text, "toml"))["a"], 1);
}

}  // namespace
}  // namespace ortavi_adapters
