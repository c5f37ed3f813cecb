#include "corvana_shell/app_scheme.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <tuple>

namespace {

using corvana_shell::answer;
using corvana_shell::Asset;

std::string header(const corvana_shell::SchemeAnswer& a, std::string_view name) {
  // Names are compared exactly, case included, and the first match wins. An absent header gives
  // the same empty string as an empty one.
  for (const auto& [n, v] : a.headers) {
    if (n == name) return v;
  }
  return "";
}

// The policy's one definition, as the web UI's tests serve it.
std::string policy_file() {
  std::ifstream in(CSP_FILE);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(ContentSecurityPolicy, IsTheWebUisFileAndAllowsNoConnection) {
  const std::string policy = policy_file();
  ASSERT_FALSE(policy.empty()) << CSP_FILE;
  EXPECT_EQ(corvana_shell::kContentSecurityPolicy, policy);
  // The bridge is a script message handler: nothing needs a connection.
  for (const char* directive : {"default-src 'self'", "script-src 'self'", "connect-src 'none'", "object-src 'none'",
                                "frame-src 'none'", "base-uri 'self'"}) {
    // The directive must be followed by ';' or end the policy, so a longer source list fails:
    // "script-src 'self' https:;" does not contain "script-src 'self';".
    const bool present = policy.find(std::string(directive) + ";") != std::string::npos || policy.ends_with(directive);
    EXPECT_TRUE(present) << directive;
  }
}

// A table of two small files, compressed as the generator does.
struct SmallTable {
  // Owns the compressed bytes that the entries of `table` point into, so it has to live as long as
  // the table is used.
  std::vector<std::vector<uint8_t>> packed;
  std::vector<Asset> table;
  SmallTable() {
    const std::pair<const char*, const char*> files[] = {{"/assets/app.js", "console.log(1);"},
                                                         {"/index.html", "<div id=\"root\"></div>"}};
    packed.reserve(2);
    for (const auto& [path, text] : files) {
      const std::string src = text;
      std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(src.size()));
      // Passed in as the capacity of `out` and overwritten by the encoder with the number of bytes
      // written, which the resize below then trims to.
      size_t size = out.size();
      BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, src.size(), reinterpret_cast<const uint8_t*>(src.data()),
                            &size, out.data());
      out.resize(size);
      packed.push_back(std::move(out));
      const char* type =
          std::string_view(path).ends_with(".js") ? "text/javascript; charset=utf-8" : "text/html; charset=utf-8";
      table.push_back({path, type, packed.back().data(), packed.back().size(), src.size()});
    }
  }
};

TEST(AppScheme, ServesExactPathsDecodedWithThePolicyOnEveryAnswer) {
  SmallTable small;
  // Only the query and fragment are dropped before the lookup. A trailing slash, "..", its
  // percent-encoded form, a doubled slash or other letter case is not normalised into a match, and
  // "/" does not fall back to the index page. The method is case-sensitive too, so "get" gets 405.
  struct Case {
    const char* method;
    const char* uri;
    int status;
  } cases[] = {
      {"GET", "corvana://app/index.html", 200},
      {"GET", "corvana://app/assets/app.js", 200},
      {"GET", "corvana://app/assets/app.js/", 404},
      {"GET", "corvana://app/index.html?x=1#top", 200},
      {"GET", "corvana://app/", 404},
      {"GET", "corvana://app/nothing.js", 404},
      {"GET", "corvana://app/assets/../index.html", 404},
      {"GET", "corvana://app/%2e%2e/index.html", 404},
      {"GET", "corvana://app//index.html", 404},
      {"GET", "corvana://app/INDEX.HTML", 404},
      {"GET", "corvana://other/index.html", 404},
      {"GET", "corvana://app", 404},
      {"POST", "corvana://app/index.html", 405},
      {"HEAD", "corvana://app/index.html", 405},
      {"get", "corvana://app/index.html", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    auto a = answer(c.method, c.uri, small.table);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(header(a, "Content-Security-Policy"), policy_file());
    EXPECT_EQ(header(a, "X-Content-Type-Options"), "nosniff");
    if (c.status != 200) {
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    }
  }
  auto page = answer("GET", "corvana://app/index.html", small.table);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<div id=\"root\"></div>");
  auto script = answer("GET", "corvana://app/assets/app.js", small.table);
  EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(script.body, "console.log(1);");
  // The built-in table: whatever page was embedded is served whole.
  auto built_in = answer("GET", "corvana://app/index.html");
  EXPECT_EQ(built_in.status, 200);
  EXPECT_NE(built_in.body.find("id=\"root\""), std::string::npos);
}

TEST(AppScheme, AValueLargerCompressedThanItsSourceStillDecodesExactly) {
  std::string noise(4096, '\0');
  // A fixed seed gives the same bytes on each run. Random bytes have no redundancy to remove, so
  // the stream's own framing makes it longer than the source.
  std::mt19937 rng(7);
  for (char& c : noise) c = static_cast<char>(rng());
  std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(noise.size()));
  size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, noise.size(),
                                    reinterpret_cast<const uint8_t*>(noise.data()), &size, packed.data()));
  // Without this the test could pass without covering its case, a compressed size above the
  // original size.
  ASSERT_GT(size, noise.size());
  const Asset table[] = {{"/icon.png", "image/png", packed.data(), size, noise.size()}};
  auto a = answer("GET", "corvana://app/icon.png", table);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, noise);
  // A stream shorter than the table says is an error, not a short file.
  const Asset cut[] = {{"/icon.png", "image/png", packed.data(), size / 2, noise.size()}};
  // Half the stream is a valid beginning that runs out before all 4096 bytes are produced, so a
  // decoder reporting only corrupt data would miss it.
  EXPECT_EQ(answer("GET", "corvana://app/icon.png", cut).status, 500);
}

TEST(AppScheme, TheTableIsSortedAndHoldsThePage) {
  auto t = corvana_shell::assets();
  ASSERT_FALSE(t.empty());
  // Strictly less, so a duplicate path fails as well as a wrong order.
  for (size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1].path, t[i].path);
  EXPECT_TRUE(std::any_of(t.begin(), t.end(), [](const Asset& a) { return a.path == "/index.html"; }));
}

// Width, height and colour type of a PNG's header; zeros when it is none.
struct PngHeader {
  std::uint32_t width = 0, height = 0;
  // 0 is a real PNG colour type (greyscale), so -1 marks the absence of a header.
  int color_type = -1;
};
PngHeader png_header(std::string_view png) {
  // 26 bytes reach just past the colour type: 8 of signature, 4 of chunk length, 4 of "IHDR", 4
  // each of width and height, 1 of bit depth, 1 of colour type. The length test comes first
  // because substr throws when it starts past the end.
  if (png.size() < 26 || png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) || png.substr(12, 4) != "IHDR") {
    return {};
  }
  auto be32 = [&](size_t at) {
    std::uint32_t v = 0;
    // The cast stops bytes from 0x80 up being sign-extended over the higher ones. Bytes 00 00 00
    // C0 give 192.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be32(16), be32(20), static_cast<unsigned char>(png[25])};
}

// "/assets/" name "-" an 8-character hash "." extension.
bool hashed_asset(std::string_view path, std::string* name, std::string* ext) {
  if (!path.starts_with("/assets/")) return false;
  path.remove_prefix(8);
  // For "index-AbC123_x.js" the dash is at 5 and the dot at 14. The difference of 9 is the dash
  // plus eight hash characters, leaving the name "index" and the extension "js". The outputs are
  // written only on success.
  const size_t dot = path.rfind('.'), dash = path.rfind('-', dot);
  if (dot == std::string_view::npos || dash == std::string_view::npos || dot - dash != 9 || dash == 0) return false;
  for (char c : path.substr(dash + 1, 8)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  *name = path.substr(0, dash);
  *ext = path.substr(dot + 1);
  return true;
}

std::string base64_decode(std::string_view text) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const size_t d = digits.find(c);
    // Stops at '=' padding or any other character outside the alphabet, and leftover bits that do
    // not fill a byte are dropped.
    if (d == std::string::npos) break;
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    // At most one byte is ready per digit. "iVBO" yields nothing after 'i' (6 bits), 0x89 after
    // 'V' (12 bits, 4 kept), 'P' after 'B' and 'N' after 'O'. Older bits shifted out of `acc` have
    // already been emitted.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// The PNG headers of the data: URLs in `text`, each distinct URL once.
std::map<std::string, PngHeader> inline_pngs(const std::string& text) {
  const std::string prefix = "data:image/png;base64,";
  std::map<std::string, PngHeader> found;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const size_t from = at + prefix.size();
    const size_t to = text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", from);
    const std::string url = text.substr(at, to - at);
    // 64 digits decode to 48 bytes, enough for the 26 that png_header needs, so the whole picture
    // is not decoded. A repeated URL leaves the first entry in place.
    found.emplace(url, png_header(base64_decode(std::string_view(text).substr(from, 64))));
  }
  return found;
}

TEST(AppScheme, TheBuiltTableHoldsThePageItsScriptAndItsStylesheetWithTheMarksInline) {
  auto t = corvana_shell::assets();
  // A hashed index file exists only when the web UI was built in; the placeholder page has none of
  // what follows to check.
  if (std::none_of(t.begin(), t.end(), [](const Asset& a) { return a.path.starts_with("/assets/index-"); })) {
    GTEST_SKIP() << "built with the placeholder page (no web UI)";
  }
  std::map<std::string, int> seen;
  std::string page, script;
  ASSERT_EQ(t.size(), 3u);
  for (const Asset& a : t) {
    SCOPED_TRACE(std::string(a.path));
    auto served = answer("GET", "corvana://app" + std::string(a.path));
    ASSERT_EQ(served.status, 200);
    EXPECT_EQ(served.body.size(), a.original_size);
    EXPECT_EQ(served.content_type, a.content_type);
    if (a.path == "/index.html") {
      page = served.body;
      ++seen["page"];
      continue;
    }
    std::string name, ext;
    ASSERT_TRUE(hashed_asset(a.path, &name, &ext));
    EXPECT_EQ(name, "index");
    if (ext == "js") {
      script = served.body;
      ++seen["script"];
    } else {
      EXPECT_EQ(ext, "css");
      ++seen["stylesheet"];
    }
  }
  // With exactly three entries, comparing the counts also rules out a second stylesheet standing
  // in for a missing script.
  EXPECT_EQ(seen, (std::map<std::string, int>{{"page", 1}, {"script", 1}, {"stylesheet", 1}}));
  // The six marks (Claude Code and Claude Desktop share one) travel as data:
  // URLs in the script, and the page's first frame shows the same ones. Each
  // is about four times the size it is drawn at, no larger: the first paint
  // decodes them all. The larger ones are indexed, which decodes faster.
  // width, height, colour type (3 indexed, 6 RGBA).
  auto key = [](const PngHeader& h) { return std::tuple(h.width, h.height, h.color_type); };
  std::set<std::tuple<std::uint32_t, std::uint32_t, int>> want = {{128, 128, 3}, {192, 192, 3}, {180, 180, 6},
                                                                  {138, 138, 3}, {150, 150, 6}, {120, 120, 3}};
  const auto in_script = inline_pngs(script), in_page = inline_pngs(page);
  std::set<std::tuple<std::uint32_t, std::uint32_t, int>> got;
  for (const auto& [url, header] : in_script) got.insert(key(header));
  // Counted separately because `got` is a set: two different pictures with equal headers would
  // collapse into one entry there.
  EXPECT_EQ(in_script.size(), 6u);
  EXPECT_EQ(got, want);
  std::set<std::string> script_urls, page_urls;
  for (const auto& e : in_script) script_urls.insert(e.first);
  for (const auto& e : in_page) page_urls.insert(e.first);
  // Whole URLs are compared, so the page must carry byte-identical pictures, not merely ones of
  // the same size.
  EXPECT_EQ(page_urls, script_urls);
}

}  // namespace
