/*
 * Checks the property-list reader on one small document held as binary, XML and plain text, then
 * on short inputs that must be read or refused. The encoding is recognised from the bytes alone,
 * so one helper can judge all three forms, with a flag for plain text, where numbers and booleans
 * stay strings. The refusal cases pin the error kind for most inputs and check the nesting limit
 * from both sides.
 */
#include "ortavi_platform/plist.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pl = ortavi_platform::plist;
using Kind = pl::Node::Kind;

namespace {

// {CFBundleShortVersionString: "1.2.3", CFBundleName: "Claude",
//  LSItems: [1, true, 2.5], Blob: <0001>} written by Python's plistlib.
const std::string kBinary(
    "\x62\x70\x6c\x69\x73\x74\x30\x30\xd4\x01\x02\x03\x04\x05\x06\x07\x0b\x5f\x10\x1a\x43\x46\x42\x75\x6e\x64\x6c\x65"
    "\x53\x68\x6f\x72\x74\x56\x65\x72\x73\x69\x6f\x6e\x53\x74\x72\x69\x6e\x67\x5c\x43\x46\x42\x75\x6e\x64\x6c\x65\x4e"
    "\x61\x6d\x65\x57\x4c\x53\x49\x74\x65\x6d\x73\x54\x42\x6c\x6f\x62\x55\x31\x2e\x32\x2e\x33\x56\x43\x6c\x61\x75\x64"
    "\x65\xa3\x08\x09\x0a\x10\x01\x09\x23\x40\x04\x00\x00\x00\x00\x00\x00\x42\x00\x01\x08\x11\x2e\x3b\x43\x48\x4e\x55"
    "\x59\x5b\x5c\x65\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x0c\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x68",
    148);

// The name holds an entity, so reading it must decode &amp; to a single &. The base64 text AAE=
// stands for the two bytes 00 01, the same blob as in the other two forms.
const char* kXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleShortVersionString</key>
  <string>1.2.3</string>
  <key>CFBundleName</key>
  <string>Claude &amp; co</string>
  <key>LSItems</key>
  <array><integer>1</integer><true/><real>2.5</real></array>
  <key>Blob</key>
  <data>AAE=</data>
</dict>
</plist>
)";

// Mixes what the plain form allows: both comment styles, single and double quotes, bare words, a
// trailing comma in the array and a space between the bytes of the blob.
const char* kText = R"(// old-style Info.plist
{
  CFBundleShortVersionString = "1.2.3";
  CFBundleName = 'Claude';
  /* an array of plain words */
  LSItems = ( 1, YES, 2.5, );
  Blob = <00 01>;
})";

// An ASSERT that fails here leaves this helper but not the calling test. Checks that a later line
// depends on, such as a pointer being set or the array having three items, are therefore ASSERTs,
// and the rest are EXPECTs.
void expect_common(const pl::Document& doc, bool typed) {
  ASSERT_EQ(doc.root.kind, Kind::dict);
  ASSERT_NE(doc.root.string_at("CFBundleShortVersionString"), nullptr);
  EXPECT_EQ(*doc.root.string_at("CFBundleShortVersionString"), "1.2.3");
  const pl::Node* items = doc.root.find("LSItems");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->kind, Kind::array);
  ASSERT_EQ(items->items.size(), 3u);
  if (typed) {
    EXPECT_EQ(items->items[0].kind, Kind::integer);
    EXPECT_EQ(items->items[0].integer, 1);
    EXPECT_EQ(items->items[1].kind, Kind::boolean);
    EXPECT_TRUE(items->items[1].boolean);
    EXPECT_EQ(items->items[2].kind, Kind::real);
    EXPECT_DOUBLE_EQ(items->items[2].real, 2.5);
  } else {  // the plain-text form has only strings
    EXPECT_EQ(items->items[1].text, "YES");
  }
  const pl::Node* blob = doc.root.find("Blob");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->kind, Kind::data);
  // The length is given because the first byte is NUL; built from the bare literal, the expected
  // string would be empty.
  EXPECT_EQ(blob->text, std::string("\0\1", 2));
  EXPECT_EQ(doc.root.find("Missing"), nullptr);
  // The key is there but holds an array, so string_at gives null just as it does for a missing
  // key.
  EXPECT_EQ(doc.root.string_at("LSItems"), nullptr);
}

TEST(Plist, ReadsAllThreeEncodingsRecognisedFromContent) {
  struct Case {
    std::string bytes;
    pl::Encoding enc;
    bool typed;
  } cases[] = {
      {kXml, pl::Encoding::xml, true},
      {kBinary, pl::Encoding::binary, true},
      {kText, pl::Encoding::text, false},
      {std::string("\xEF\xBB\xBF  \n") + kText, pl::Encoding::text, false},
  };
  // The last case puts a byte order mark and blank space before the text, which must not change
  // the detected encoding.
  for (const auto& c : cases) {
    EXPECT_EQ(pl::detect(c.bytes), c.enc);
    auto doc = pl::parse(c.bytes);
    ASSERT_TRUE(doc.ok()) << static_cast<int>(c.enc);
    EXPECT_EQ(doc->encoding, c.enc);
    expect_common(*doc, c.typed);
  }
  // The name is checked apart from the helper because the fixtures differ: "Claude & co" in XML,
  // plain "Claude" elsewhere.
  EXPECT_EQ(*pl::parse(kXml)->root.string_at("CFBundleName"), "Claude & co");
}

// Octal \101 is 65, the letter A, and \U takes four hex digits of a UTF-16 unit. The pair D83D
// DE00 must join into one character: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, four bytes in
// UTF-8. For a repeated key the later value wins.
TEST(Plist, PlainTextStringsAndStructure) {
  struct Case {
    const char* text;
    const char* key;
    std::string want;
  } cases[] = {
      {R"({ a = "tab\there \"q\" back\\slash"; })", "a", "tab\there \"q\" back\\slash"},
      {R"({ a = "\101\102\U00e9\U4e2d"; })", "a", "AB\xC3\xA9\xE4\xB8\xAD"},
      {R"({ a = "\UD83D\UDE00"; })", "a", "\xF0\x9F\x98\x80"},
      {R"({ a = "中文"; })", "a", "中文"},
      {R"({ "quoted key" = value.with-dots/and:colons; })", "quoted key", "value.with-dots/and:colons"},
      {R"({ a = 1; a = 2; })", "a", "2"},
      {R"({ a = 1 })", "a", "1"},
      {"a = x; b = \"y\";", "b", "y"},  // the strings form
      {"/* lead */ { a = x; } // trail", "a", "x"},
  };
  for (const auto& c : cases) {
    auto doc = pl::parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    ASSERT_NE(doc->root.string_at(c.key), nullptr) << c.text;
    EXPECT_EQ(*doc->root.string_at(c.key), c.want) << c.text;
  }
  auto nested = pl::parse("{ a = { b = ( (x), {} ); }; }");
  ASSERT_TRUE(nested.ok());
  const auto* b = nested->root.find("a")->find("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->items.size(), 2u);
  EXPECT_EQ(b->items[0].items[0].text, "x");
  EXPECT_EQ(b->items[1].kind, Kind::dict);
  // The root need not be a dictionary: a list or a lone word is a whole document too, and empty
  // text reads as an empty dictionary.
  EXPECT_EQ(pl::parse("(a, b)")->root.kind, Kind::array);
  EXPECT_EQ(pl::parse("plainword")->root.text, "plainword");
  EXPECT_EQ(pl::parse("")->root.kind, Kind::dict);
}

// Covers unclosed constructs, missing separators, bytes that are not UTF-8 and text after the end.
// Among the escapes, a surrogate half without its partner is refused, and so is \777, which is 7 *
// 64 + 7 * 8 + 7 = 511 and does not fit in a byte. A blob needs whole bytes, so <0> fails.
TEST(Plist, MalformedInputIsRefused) {
  const std::string cases[] = {
      "{ a = b; ",
      "{ a = \"open; }",
      "{ a b; }",
      "( a b )",
      "{ a = <0g>; }",
      "{ a = <0>; }",
      "{ a = x; } extra",
      "/* open",
      R"({ a = "\UD83D"; })",
      R"({ a = "\UDE00x"; })",
      R"({ a = "\777"; })",
      "{ = x; }",
      "{ a = \"\xff\"; }",
      "<?xml version=\"1.0\"?><plist><dict><key>a</key>",
      "bplist00garbage",
      "<plist><dict><key>a</key><string>\xff</string></dict></plist>",
  };
  for (const auto& c : cases) {
    auto r = pl::parse(c);
    EXPECT_FALSE(r.ok()) << c;
    if (!r.ok()) {
      EXPECT_EQ(r.kind(), pl::PlistError::invalid);
    }
  }
  // A NUL inside an XML key would make libplist abort the process.
  EXPECT_FALSE(pl::parse(std::string("<plist><dict><key>a\0b</key><string>x</string></dict></plist>", 60)).ok());
  // The length 60 counts the embedded NUL; without it the string would stop at x and test an
  // unclosed document instead.
  EXPECT_FALSE(pl::parse(std::string("<plist><dict><key>a</key><string>x\0y</string></dict></plist>", 60)).ok());
  // Nesting of exactly kMaxDepth is accepted and kMaxDepth + 2 is refused. The depth between them
  // is left open here.
  EXPECT_FALSE(pl::parse(std::string(pl::kMaxDepth + 2, '(') + std::string(pl::kMaxDepth + 2, ')')).ok());
  EXPECT_TRUE(pl::parse(std::string(pl::kMaxDepth, '(') + std::string(pl::kMaxDepth, ')')).ok());
}

}  // namespace
