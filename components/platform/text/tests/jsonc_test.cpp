/*
 * Checks that an unedited JSONC tree prints its text byte for byte, that the plain reader agrees
 * with the tree, and that an edit changes no more text than it must. The parsing tests run tables
 * of texts through `Document::parse` and `jsonc::read`. The editing tests parse a text, change
 * members through its root object and print the document; several then read the print back and
 * compare values, so that a well-laid-out but wrong text fails as well. Object and member pointers
 * lead into the document's own nodes, so an edit made through them shows in its next print.
 */
#include "ortavi_platform/jsonc.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ortavi_platform_testing/mutated_texts.hpp"
#include "ortavi_platform_testing/tree_reading.hpp"

namespace json = ortavi_platform::json;
namespace jsonc = ortavi_platform::jsonc;
using Status = ortavi_platform::Outcome<void, ortavi_platform::jsonc::Refusal>;

namespace {

using namespace std::string_literals;

// Number kinds follow the spelling, which some cases rely on: "1" gives an integer and "1.0" a
// float, and the two count as different values.
json::Value J(const char* text) { return json::Value::parse(text); }

TEST(JsoncParse, PrintsBackWhatItRead) {
  const std::string cases[] = {
      "",
      "  // only a comment\n",
      "/* a */ {} /* b */",
      "{\n  // c\n  \"a\": 1, /* d */\n  b: [1, 2,], // trailing\n}\n",
      "{\r\n  \"a\" /* x */ : /* y */ \"v\",\r\n  \"n\": -0.5e+3\r\n}\r\n",
      "[ ]",
      "{$weird-name_1: null, \"\\u00e9\": true, \xc3\xa9t\xc3\xa9: false}",
      "\t[\"\\ud83d\\ude00\", \"\xf0\x9f\x98\x80\", \"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]\n\n",
      "{\"a\":1,\"b\":{\"c\":[{},[]]}}",
      "42",
      "// no final line end",
      "{\"a\": 1} // end\r",
  };
  for (const auto& text : cases) {
    auto doc = jsonc::Document::parse(text);
    ASSERT_TRUE(doc.ok()) << text;
    EXPECT_EQ(doc->print(), text);
  }
}

TEST(JsoncParse, RefusesBrokenTextWithoutQuotingIt) {
  // The `s` suffix keeps the NUL bytes: as a plain literal, "123\0" would turn into the valid text
  // 123. Other cases cover surrogates that are alone or in the wrong order, a number too large for
  // a double, and invalid UTF-8, which is refused even inside a comment.
  const std::string cases[] = {
      "{",
      "{\"a\": 1",
      "/* open",
      "{\"a\": 1} / ",
      "{,}",
      "[,]",
      "[1,,2]",
      "{\"a\" 1}",
      "{\"a\": 1 \"b\": 2}",
      "{\"a\": }",
      "{a b: 1}",
      "01",
      "1.",
      "-",
      "tru",
      "\"\x01\"",
      "\"\\ud800\"",
      "\"\\udc00\\ud800\"",
      "\"\\x\"",
      "// \xff\n{}",
      "{} {}",
      "1e400",
      "{'a': 1}",
      "\xef\xbb\xbf{}",
      "{}\xef\xbb\xbf",
      "123\0"s,
      "{}\0"s,
      "{} // c\n\0"s,
      "[1]\0[2]"s,
      "\0"s,
      "{a: \"x\0\"}"s,
  };
  for (const auto& text : cases) {
    auto doc = jsonc::Document::parse(text);
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_EQ(doc.kind(), jsonc::Refusal::invalid) << text;
  }
}

TEST(JsoncParse, NestingIsBounded) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Exactly `kMaxDepth` open arrays are accepted and one more is refused, with its own kind, so
  // callers can tell deep nesting from broken text.
  EXPECT_TRUE(jsonc::Document::parse(nested(jsonc::kMaxDepth)).ok());
  auto deep = jsonc::Document::parse(nested(jsonc::kMaxDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.kind(), jsonc::Refusal::too_deep);
  // These runs are never closed, so they are refused in any case. What counts is that the parser
  // returns at all: recursion without a bound could exhaust the stack on such input.
  EXPECT_FALSE(jsonc::Document::parse(std::string(200000, '[')).ok());
  EXPECT_FALSE(jsonc::Document::parse(std::string(100000, '{') + "\"a\":1").ok());
}

TEST(JsoncRead, ReadsTheValueModel) {
  auto v = jsonc::read("// settings\n{\n  a: 1, \"b\": [-1, 1.0, \"\\u00e9\"], // x\n  \"c\": {},\n}");
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v->has_value());
  EXPECT_TRUE(json::equal(**v, J(R"({"a":1,"b":[-1,1.0,"é"],"c":{}})")));
  // A number without a sign is stored as unsigned, -1 as a signed integer, and 1.0 stays a float
  // although it is whole.
  EXPECT_TRUE((**v)["a"].is_number_unsigned());
  EXPECT_TRUE((**v)["b"][0].is_number_integer());
  EXPECT_TRUE((**v)["b"][1].is_number_float());

  // With the default names rule, a text without a value is a success holding nothing, so `ok()`
  // alone does not promise a value.
  auto empty = jsonc::read(" /* nothing */ \n");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());

  auto dup = jsonc::read(R"({"a": 1, "a": 2})");
  ASSERT_TRUE(dup.ok());
  // A repeated name is accepted here, and the last one wins.
  EXPECT_EQ((**dup)["a"], 2);

  // These are the largest unsigned and the smallest signed 64-bit integers, a number too small for
  // a double, and an integer of 24 digits that fits no 64-bit type. The strict reader sets the
  // expected values, so both readers have to treat the limits alike.
  auto big = jsonc::read("[18446744073709551615, -9223372036854775808, 1e-400, 123456789012345678901234]");
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(json::equal(
      **big, *json::parse_strict("[18446744073709551615, -9223372036854775808, 1e-400, 123456789012345678901234]")));

  EXPECT_FALSE(jsonc::read("{").ok());
  // Callers take byte-order marks off, as for the strict reader.
  for (const char* text : {"\xef\xbb\xbf{\"a\": 1}", "{\"a\": \"\xef\xbb\xbf\"}"}) {
    // The same three bytes stand in front of the text in one case and inside a string in the
    // other. Just the agreement of the two readers is checked, not which answer they give.
    EXPECT_EQ(jsonc::read(text).ok(), json::parse_strict(text).ok()) << text;
  }
}

TEST(JsoncRead, UniqueNamesReadsPlainJsonOnceCommentsAreSetAside) {
  struct Case {
    std::string text;
    std::optional<jsonc::Refusal> refusal;  // nullopt: reads
  };
  using R = jsonc::Refusal;
  // `stray_mark` is the weakest refusal: it is given when the text would read as JSON once its
  // comments and lone commas were set aside. So "[{,}, x]" is `invalid` because of the later x,
  // and a repeated name after "{,}" gives `repeated_name`. Invalid UTF-8 in a string outranks even
  // an earlier repeated name, but inside a comment it does not. The lengths 18 and 13 take in the
  // NUL byte of those literals.
  const Case cases[] = {
      {"// c\n{\"a\": [1, 2,], /* b */ \"b\": {\"a\": 1},}\n", std::nullopt},
      {R"({"a": {"k": 1}, "b": {"k": 2}})", std::nullopt},
      {R"({"a": {"k": 1, "k": 2}})", R::repeated_name},
      {R"({"k": 1, "\u006b": 2})", R::repeated_name},
      // The first fault in text order decides.
      {R"({"a": 1, "a": 2, b: 3})", R::repeated_name},
      {R"({b: 3, "a": 1, "a": 2})", R::invalid},
      {"{a: 1}", R::invalid},
      {" /* nothing */ ", R::invalid},
      {"", R::invalid},
      {"{\"a\": 1} /", R::invalid},
      {"[1,,]", R::invalid},
      {"{,\"a\": 1}", R::invalid},
      {"{\"a\": 1} /* open", R::stray_mark},
      {"{\"a\": [1 /* open", R::invalid},
      {"{ , }", R::stray_mark},
      {"[/* c */,]", R::stray_mark},
      {R"([{,}, {"a": 1, "a": 2}])", R::repeated_name},
      {"[{,}, x]", R::invalid},
      {"{\"a\": 1} // \xff", R::stray_mark},
      {"{\"a\": \"\xff\"} // c", R::invalid},
      {"{\"a\": 1, \"a\": 2, \"b\": \"\xff\"}", R::invalid},
      {"{\"a\": 1, \"a\": 2} /* \xff */", R::repeated_name},
      {std::string("{\"a\": 1, \"a\": 2} \0", 18), R::invalid},
      {std::string("{\"a\": 1} // \0", 13), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = jsonc::read(c.text, jsonc::Names::unique);
    if (!c.refusal) {
      EXPECT_TRUE(got.ok() && got->has_value()) << c.text;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.kind(), *c.refusal) << c.text;
  }
  // The arrays are never closed, but the depth limit is reached before the end of the text, so
  // `too_deep` is the answer.
  std::string deep(jsonc::kMaxDepth + 1, '[');
  EXPECT_EQ(jsonc::read(deep, jsonc::Names::unique).kind(), R::too_deep);
  // The lenient reading keeps taking what JSON with comments allows.
  EXPECT_TRUE(jsonc::read("{a: 1, \"a\": 2}").ok());
  // The same text gives `stray_mark` under `Names::unique`; the default rule has no such
  // distinction here.
  EXPECT_EQ(jsonc::read("{ , }").kind(), R::invalid);
}

// The plain reader against the tree's reading, over texts one byte away from
// seeds that reach every refusal: the same value or the same refusal.
TEST(JsoncRead, ReadsAsTheTreeDoesOverMutatedTexts) {
  // Each seed sits close to a border: 18446744073709551616 is one more than an unsigned 64-bit
  // integer holds, 1e999 overflows a double, and the last seed is nested exactly `kMaxDepth` deep,
  // so one more '[' tips it over. The length 15 keeps the NUL and the line end after it.
  const std::string seeds[] = {
      "// c\n{\n  \"a\": [1, {\"k\": 2},],\n  b: {\"a\": 1, \"a\": [true, false, null]}, /* x */\n}\n",
      "{\"a\": 1, \"\\u0061\": -2.5e3, \"s\": \"\\ud83d\\ude00 // /* \\\"\", \"n\": 1e999}",
      "[{,}, [/* c */,], {\"a\": 1} /* open",
      "{\"k\": 18446744073709551616, \"x\": -0, \"\xc3\xa9\": \"\xe2\x80\x94\"} // \xff\n",
      std::string("{\"a\": 1} // \0\r\n", 15),
      std::string(jsonc::kMaxDepth, '[') + std::string(jsonc::kMaxDepth, ']'),
  };
  // These are bytes that change the structure or the encoding. NUL is built by count, since the
  // literal "\0" would give an empty string; 0xff is never valid in UTF-8, and 0xc3 is valid only
  // when a continuation byte follows.
  const std::string marks[] = {",",    "/",   "*", "\"", "\\", ":", "{",  "}",
                               "[",    "]",   "a", "1",  "e",  "-", "\n", std::string(1, '\0'),
                               "\xff", "\xc3"};
  const std::vector<std::string> texts = ortavi_platform_testing::mutated_texts(seeds, marks);
  // Counts the refusals by names rule and kind, so the end of the test can tell whether the texts
  // reached each of them.
  std::map<std::pair<jsonc::Names, jsonc::Refusal>, int> refused;
  int read = 0;
  for (const jsonc::Names names : {jsonc::Names::any, jsonc::Names::unique}) {
    for (const std::string& text : texts) {
      const auto want = ortavi_platform_testing::jsonc_tree_read(text, names);
      const auto got = jsonc::read(text, names);
      // Success is compared first because the kind exists only on a refusal and the value only on
      // a success.
      ASSERT_EQ(got.ok(), want.ok()) << text;
      if (!want.ok()) {
        ++refused[{names, want.kind()}];
        ASSERT_EQ(got.kind(), want.kind()) << text;
        continue;
      }
      ++read;
      // Both must agree on whether there is a value before the optionals are opened below.
      ASSERT_EQ(got->has_value(), want->has_value()) << text;
      if (want->has_value()) {
        ASSERT_TRUE(json::equal(**got, **want)) << text;
        ASSERT_EQ(json::write(**got), json::write(**want)) << text;  // number kinds too
      }
    }
  }
  using R = jsonc::Refusal;
  // Two readers that refused each text in the same way would pass the loop without proving much.
  // The minimum counts here and below make the test fail if the seeds or marks stop reaching a
  // case.
  EXPECT_GT(read, 500);
  for (const auto& kind :
       {std::pair{jsonc::Names::any, R::invalid}, std::pair{jsonc::Names::any, R::too_deep},
        std::pair{jsonc::Names::unique, R::invalid}, std::pair{jsonc::Names::unique, R::too_deep},
        std::pair{jsonc::Names::unique, R::repeated_name}, std::pair{jsonc::Names::unique, R::stray_mark}}) {
    EXPECT_GT(refused[kind], 5) << static_cast<int>(kind.first) << " " << static_cast<int>(kind.second);
  }
}

TEST(JsoncObject, FindsAndListsMembersByDecodedName) {
  auto doc = jsonc::Document::parse("{\"\\u0061\": 1, b-c: {\"x\": 2}, \"d\": [3]}");
  ASSERT_TRUE(doc.ok());
  jsonc::Object* root = doc->root_object();
  ASSERT_NE(root, nullptr);
  ASSERT_NE(root->find("a"), nullptr);
  EXPECT_EQ(root->find("a")->value().to_value(), 1);
  // This argument is the six characters of the escape itself, and no member has that as its
  // decoded name.
  EXPECT_EQ(root->find("\\u0061"), nullptr);
  ASSERT_NE(root->find("b-c"), nullptr);
  EXPECT_EQ(root->find("zz"), nullptr);
  std::vector<std::string> names;
  for (auto* m : root->members()) names.push_back(m->name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b-c", "d"}));

  auto got = root->object_member("b-c");
  ASSERT_TRUE(got.ok());
  // The pointers are equal, so an existing object is handed out as the node in the tree and not as
  // a copy.
  EXPECT_EQ(*got, root->find("b-c")->value().as_object());
  // "d" exists but holds an array: the call succeeds with a null pointer and does not put an
  // object in its place. Callers have to check both the outcome and the pointer.
  auto not_object = root->object_member("d");
  ASSERT_TRUE(not_object.ok());
  EXPECT_EQ(*not_object, nullptr);
  // Lookups, even those through `object_member`, leave the text as it was when the name exists.
  EXPECT_EQ(doc->print(), "{\"\\u0061\": 1, b-c: {\"x\": 2}, \"d\": [3]}");

  auto arr = jsonc::Document::parse("[1]");
  ASSERT_TRUE(arr.ok());
  // `root_object()` is null for an array as well as for a text without a value; `root()` tells the
  // two apart.
  EXPECT_EQ(arr->root_object(), nullptr);
  auto none = jsonc::Document::parse("// x");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->root(), nullptr);
  EXPECT_EQ(none->root_object(), nullptr);
}

using Edit = std::function<Status(jsonc::Object&)>;

// Drops the value and keeps success or failure, so that calls returning a member and calls
// returning nothing both fit the `Edit` type.
template <class T>
Status status_of(const ortavi_platform::Outcome<T, jsonc::Refusal>& r) {
  if (!r.ok()) return r.failure();
  return Status();
}

// The function made here holds the two pointers, not copies of the text, so the arguments must
// outlive it; the string literals of the table do.
Edit append(const char* name, const char* value) {
  return [=](jsonc::Object& o) { return status_of(o.append(name, J(value))); };
}
Edit set(const char* name, const char* value) {
  // The member must exist, since the result of `find` is used unchecked; `remove` below needs the
  // same.
  return [=](jsonc::Object& o) { return o.find(name)->set_value(J(value)); };
}
Edit remove(const char* name) {
  return [=](jsonc::Object& o) {
    o.find(name)->remove();
    return Status();
  };
}
// Sets `name` to `value` inside the object member `outer`, created when missing.
Edit set_in(const char* outer, const char* name, const char* value) {
  return [=](jsonc::Object& o) -> Status {
    // `outer` must be missing or name an object: for another kind of value the pointer is null,
    // and it is used unchecked below.
    auto inner = o.object_member(outer);
    if (!inner.ok()) return inner.failure();
    if (jsonc::Member* m = (*inner)->find(name)) return m->set_value(J(value));
    return status_of((*inner)->append(name, J(value)));
  };
}

// `what` labels a failure through SCOPED_TRACE, `in` must have an object as its root, and `out` is
// the exact text expected after the edit.
struct EditCase {
  const char* what;
  std::string in;
  Edit edit;
  std::string out;
};

TEST(JsoncEdit, TouchesOnlyTheEditedMember) {
  // New text takes its layout from its surroundings. With members indented by four spaces, an
  // appended object has its own members at 8 and their array items at 12; an empty root has
  // nothing to copy and gets two spaces. `{"a":1}` gains a member without blanks, and a one-line
  // object stays on one line. Commas go before a comment on the same line, and names inside a new
  // value are sorted. A removed member takes the comments on its line along, and the last one also
  // takes the comma before it, unless the object uses trailing commas.
  const EditCase cases[] = {
      // appending
      {"append after a commented last line", "{\n  \"a\": 1, // one\n  \"b\": 2 // two\n}\n", append("c", "3"),
       "{\n  \"a\": 1, // one\n  \"b\": 2, // two\n  \"c\": 3\n}\n"},
      {"append keeps trailing commas", "{\n  a: 1,\n  b: 2,\n}", append("c", "3"),
       "{\n  a: 1,\n  b: 2,\n  \"c\": 3,\n}"},
      {"append to a one-line object", R"({"a": 1, "b": 2})", append("c", "[1,{\"y\":1,\"x\":2}]"),
       R"({"a": 1, "b": 2, "c": [1, {"x": 2, "y": 1}]})"},
      {"append to a compact object", R"({"a":1})", append("c", "3"), R"({"a":1,"c":3})"},
      {"append to an empty root", "{}", append("c", "3"), "{\n  \"c\": 3\n}"},
      {"append to an empty root with blanks", "{ }\n", append("c", "3"), "{\n  \"c\": 3\n}\n"},
      {"append a sorted object with the file's indentation", "{\n    \"a\": 1\n}",
       append("o", R"({"z": 1, "a": [1, 2], "m": {}})"),
       "{\n    \"a\": 1,\n    \"o\": {\n        \"a\": [\n            1,\n            2\n        ],\n"
       "        \"m\": {},\n        \"z\": 1\n    }\n}"},
      {"append with CRLF", "{\r\n  \"a\": 1\r\n}\r\n", append("b", R"({"x": true})"),
       "{\r\n  \"a\": 1,\r\n  \"b\": {\r\n    \"x\": true\r\n  }\r\n}\r\n"},
      {"append with tabs", "{\n\t\"a\": {\n\t\t\"x\": 1\n\t}\n}", append("b", R"({"y": 2})"),
       "{\n\t\"a\": {\n\t\t\"x\": 1\n\t},\n\t\"b\": {\n\t\t\"y\": 2\n\t}\n}"},
      {"append when the brace closes the last line", "{ \"a\": 1,\n  \"b\": 2 }", append("c", "3"),
       "{ \"a\": 1,\n  \"b\": 2,\n  \"c\": 3 }"},
      {"append after a multi-line value with a comment", "{\n  \"a\": {\n    \"x\": 1\n  } // end\n}",
       append("b", "null"), "{\n  \"a\": {\n    \"x\": 1\n  }, // end\n  \"b\": null\n}"},
      {"append at column zero", "{\n\"a\": 1\n}", append("b", "2"), "{\n\"a\": 1,\n\"b\": 2\n}"},
      {"append escapes the name", "{}", append("a\"b\n", "\"\xc3\xa9\""), "{\n  \"a\\\"b\\n\": \"\xc3\xa9\"\n}"},
      // creating objects on the way
      {"create in an empty root", "{}", set_in("env", "K", "\"v\""), "{\n  \"env\": {\n    \"K\": \"v\"\n  }\n}"},
      {"create in a one-line object", R"({"a": 1})", set_in("env", "K", "\"v\""), R"({"a": 1, "env": {"K": "v"}})"},
      {"fill an empty object holding a comment", "{\n  \"env\": {\n    // none yet\n  }\n}",
       set_in("env", "X", "\"1\""), "{\n  \"env\": {\n    // none yet\n    \"X\": \"1\"\n  }\n}"},
      {"fill an empty nested object", "{\n  \"env\": {},\n  \"z\": 0\n}", set_in("env", "X", "\"1\""),
       "{\n  \"env\": {\n    \"X\": \"1\"\n  },\n  \"z\": 0\n}"},
      {"fill an empty object inside a one-line one", "{\n  \"a\": {\"b\": {}}\n}",
       [](jsonc::Object& o) -> Status {
         // The inner object is empty and has no layout of its own, so it follows the one-line
         // object around it, although the root is spread over several lines.
         auto b = o.find("a")->value().as_object()->object_member("b");
         return status_of((*b)->append("x", J("1")));
       },
       "{\n  \"a\": {\"b\": {\"x\": 1}}\n}"},
      // replacing
      {"replace keeps name and comments", "{\n  \"a\": 1, // keep\n  /* c */ \"b\": \"x\" // k2\n}", set("b", "\"y\""),
       "{\n  \"a\": 1, // keep\n  /* c */ \"b\": \"y\" // k2\n}"},
      {"replace with a nested object", "{\n  \"p\": {\n    \"q\": 1,\n    \"r\": 2\n  }\n}",
       [](jsonc::Object& o) { return o.find("p")->value().as_object()->find("q")->set_value(J(R"({"b":1,"a":2})")); },
       "{\n  \"p\": {\n    \"q\": {\n      \"a\": 2,\n      \"b\": 1\n    },\n    \"r\": 2\n  }\n}"},
      {"a one-line array stays on one line", "{\n  \"l\": [\"a\", \"b\"]\n}", set("l", R"(["a","b","c"])"),
       "{\n  \"l\": [\"a\", \"b\", \"c\"]\n}"},
      {"a multi-line array stays multi-line", "{\n  \"l\": [\n    \"a\"\n  ]\n}", set("l", R"(["a","b"])"),
       "{\n  \"l\": [\n    \"a\",\n    \"b\"\n  ]\n}"},
      {"an equal value keeps its text", "{\"a\": 1.50, \"b\": \"\\u0041\"}",
       [](jsonc::Object& o) -> Status {
         ORTAVI_TRY(o.find("a")->set_value(J("1.5")));
         return o.find("b")->set_value(J("\"A\""));
       },
       "{\"a\": 1.50, \"b\": \"\\u0041\"}"},
      {"1 and 1.0 differ", "{\"a\": 1}", set("a", "1.0"), "{\"a\": 1.0}"},
      {"an unquoted name stays", "{a: 1}", set("a", "2"), "{a: 2}"},
      // removing
      {"remove a middle member with its line", "{\n  \"a\": 1,\n  \"b\": 2, // about b\n  \"c\": 3\n}", remove("b"),
       "{\n  \"a\": 1,\n  \"c\": 3\n}"},
      {"remove a line that opens with a comment", "{\n  \"a\": 1,\n  /* old */ \"b\": 2,\n  \"c\": 3\n}", remove("b"),
       "{\n  \"a\": 1,\n  \"c\": 3\n}"},
      {"remove the last member and the comma it leaves", "{\n  \"a\": 1, // one\n  \"b\": 2\n}", remove("b"),
       "{\n  \"a\": 1 // one\n}"},
      {"remove the last member keeps trailing commas", "{\n  \"a\": 1,\n  \"b\": 2,\n}", remove("b"),
       "{\n  \"a\": 1,\n}"},
      {"remove the only member", "{\n  \"a\": 1\n}\n", remove("a"), "{}\n"},
      {"remove the only member keeps other comments", "{\n  // c\n  \"a\": 1\n}", remove("a"), "{\n  // c\n}"},
      {"remove inside one line, middle", R"({"a": 1, "b": 2, "c": 3})", remove("b"), R"({"a": 1, "c": 3})"},
      {"remove inside one line, last", R"({"a": 1, "b": 2, "c": 3})", remove("c"), R"({"a": 1, "b": 2})"},
      {"remove inside one line, first", R"({ "a": 1, "b": 2 })", remove("a"), R"({ "b": 2 })"},
      {"remove the member on the brace line", "{ \"a\": 1,\n  \"b\": 2\n}", remove("a"), "{\n  \"b\": 2\n}"},
      {"remove with CRLF", "{\r\n  \"a\": 1,\r\n  \"b\": 2\r\n}", remove("b"), "{\r\n  \"a\": 1\r\n}"},
      {"remove before the closing brace on its line", "{ \"a\": 1,\n  \"b\": 2 }", remove("b"), "{ \"a\": 1 }"},
      {"remove before the closing brace after a line comment", "{\n  // c\n  \"a\": 1 }", remove("a"), "{\n  // c\n }"},
      {"remove a multi-line member", "{\n  \"a\": {\n    \"x\": 1\n  },\n  \"b\": 2\n}", remove("a"),
       "{\n  \"b\": 2\n}"},
      {"remove then append", "{\n  \"a\": 1,\n  \"b\": 2\n}",
       [](jsonc::Object& o) -> Status {
         // The append has to find its comma and indentation from "b" alone, the member left after
         // the removal. The object reference stays usable between the two edits.
         o.find("a")->remove();
         return status_of(o.append("c", J("3")));
       },
       "{\n  \"b\": 2,\n  \"c\": 3\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = jsonc::Document::parse(c.in);
    ASSERT_TRUE(doc.ok());
    auto before = jsonc::read(c.in);
    ASSERT_TRUE(doc->root_object() != nullptr);
    Status st = c.edit(*doc->root_object());
    ASSERT_TRUE(st.ok()) << st.failure().detail;
    std::string out = doc->print();
    EXPECT_EQ(out, c.out);
    // The printed text reads back to the tree's own value.
    auto again = jsonc::read(out);
    ASSERT_TRUE(again.ok()) << out;
    // The tree's own value must follow the edit as well; a tree that printed the right text but
    // kept the old value would fail here.
    EXPECT_TRUE(json::equal(**again, doc->root()->to_value())) << out;
  }
}

TEST(JsoncEdit, RemovedObjectsStayValidJson) {
  // Removing members one by one from a strict JSON file leaves strict JSON.
  const std::string text = "{\n  \"a\": 1, // x\n  \"b\": {\"c\": 2, \"d\": 3},\n  \"e\": [4]\n}\n";
  // The orders put members into different roles: in "bea", "b" is removed from the middle, "e" as
  // the last member and "a" as the only one. Each role handles the comma in its own way.
  for (const char* order : {"abe", "eba", "bea"}) {
    auto doc = jsonc::Document::parse(text);
    ASSERT_TRUE(doc.ok());
    json::Value expected = *jsonc::read(text).value();
    for (const char* p = order; *p != '\0'; ++p) {
      std::string name(1, *p);
      doc->root_object()->find(name)->remove();
      expected.erase(name);
      // The text is read after each step, so a comma left behind halfway is caught although the
      // final text would not show it.
      auto v = jsonc::read(doc->print());
      ASSERT_TRUE(v.ok()) << doc->print();
      EXPECT_TRUE(json::equal(**v, expected)) << doc->print();
    }
    EXPECT_EQ(doc->print(), "{}\n") << order;  // the comment went with its line
  }
}

TEST(JsoncEdit, NewValuesRespectTheDepthLimit) {
  auto nested = [](int depth) {
    // The innermost object counts as the first level: a depth of 1 gives {}, and a depth of 3
    // gives {"a": {"a": {}}} after two rounds.
    json::Value v = json::Value::object();
    for (int i = 1; i < depth; ++i) v = json::Value{{"a", v}};
    return v;
  };
  auto doc = jsonc::Document::parse("{\"x\": 1}");
  ASSERT_TRUE(doc.ok());
  jsonc::Object& root = *doc->root_object();
  // The root object takes one level itself, so a value of `kMaxDepth` levels below it would reach
  // `kMaxDepth` + 1.
  auto too_deep = root.append("n", nested(jsonc::kMaxDepth));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.kind(), jsonc::Refusal::too_deep);
  EXPECT_FALSE(root.find("x")->set_value(nested(jsonc::kMaxDepth)).ok());
  // Both refused edits must leave the text untouched, with no half-written member.
  EXPECT_EQ(doc->print(), "{\"x\": 1}");
  // One level less fits exactly. The print is then parsed again, because an edit that went past
  // the parser's own limit would produce a file that cannot be read back.
  ASSERT_TRUE(root.find("x")->set_value(nested(jsonc::kMaxDepth - 1)).ok());
  EXPECT_TRUE(jsonc::Document::parse(doc->print()).ok());
}

TEST(JsoncEdit, MovedDocumentKeepsItsNodes) {
  auto parsed = jsonc::Document::parse("{\"a\": {\"b\": 1}}");
  ASSERT_TRUE(parsed.ok());
  // The pointer is taken before the document moves and used after it. Moving must leave the nodes
  // where they are, and the edit must show in the print of the new owner.
  jsonc::Object* a = parsed->root_object()->find("a")->value().as_object();
  jsonc::Document doc = std::move(parsed).value();
  ASSERT_TRUE(a->find("b")->set_value(J("2")).ok());
  EXPECT_EQ(doc.print(), "{\"a\": {\"b\": 2}}");
}

}  // namespace

namespace {

// Every edit, on every layout, prints text that reads back to the edited
// value; removing every member leaves an object with at most comments.
TEST(JsoncEdit, EveryLayoutStaysReadable) {
  // The layouts share the names "a", "b" and "d", which the edits below rely on, but differ in
  // what makes placing text hard: no blanks, CRLF with tabs and trailing commas, members on the
  // lines of the braces, commas at the start of a line, comments between name and value, and a
  // comment before the closing brace.
  const std::string layouts[] = {
      R"({"a":1,"b":{"c":[1,2]},"d":"x"})",
      "{\n  \"a\": 1,\n  \"b\": {\n    \"c\": [1, 2]\n  },\n  \"d\": \"x\"\n}\n",
      "{\r\n\t\"a\": 1, // one\r\n\t\"b\": {\"c\": [1, 2]}, /* two */\r\n\t\"d\": \"x\",\r\n}\r\n",
      "{ \"a\": 1, // one\n  \"b\": {\n  \"c\": [1,2] } ,\n  d: \"x\" }",
      "/* head */ {\n// a\n\"a\"/*k*/:/*v*/1\n,\"b\" : {\"c\":[1,2],}\n  ,   \"d\":\"x\" // tail\n}",
      "{\"a\": 1, \"b\": {}, \"d\": \"x\" /* end */}",
  };
  for (const auto& text : layouts) {
    SCOPED_TRACE(text);
    auto doc = jsonc::Document::parse(text);
    ASSERT_TRUE(doc.ok());
    jsonc::Object& root = *doc->root_object();
    json::Value expected = root.to_value();
    // Captures by reference, so each call sees the newest `expected`. An ASSERT that fails in here
    // leaves just this function, not the test, which goes on with the next edit.
    auto reads_back = [&] {
      auto v = jsonc::read(doc->print());
      ASSERT_TRUE(v.ok()) << doc->print();
      EXPECT_TRUE(json::equal(**v, expected)) << doc->print();
    };
    ASSERT_TRUE(root.append("new", J(R"({"z": [true, {}], "y": null})")).ok());
    expected["new"] = J(R"({"z": [true, {}], "y": null})");
    reads_back();
    // The new value gives "b" a member "c" in each layout, also in the last one, where "b" starts
    // out empty; its removal further down needs that.
    ASSERT_TRUE(root.find("b")->set_value(J(R"({"c": [3], "e": {"f": 1}})")).ok());
    expected["b"] = J(R"({"c": [3], "e": {"f": 1}})");
    reads_back();
    // The object is looked up after `set_value`, since "b" has been given a new value by then.
    auto b = root.object_member("b");
    ASSERT_TRUE(b.ok() && *b != nullptr);
    ASSERT_TRUE((*b)->append("g", J("\"h\"")).ok());
    expected["b"]["g"] = "h";
    reads_back();
    (*b)->find("c")->remove();
    expected["b"].erase("c");
    reads_back();
    // At this point the order is "a", "b", "d", "new", so the removals take a middle member, the
    // first, the last and finally the only one.
    for (const char* name : {"d", "a", "new", "b"}) {
      root.find(name)->remove();
      expected.erase(name);
      reads_back();
    }
    // Comments do not count as members: the object is empty even where some are left in its text.
    EXPECT_TRUE(root.empty());
  }
}

}  // namespace

// An appended member removed again takes exactly the bytes it brought: the
// user's comments around it (commented-out alternatives at the end of an
// object are common) stay where they stood.
TEST(JsoncEdit, AppendedMemberRemovedLeavesTheCommentsAboveIt) {
  // The cases differ in whether a comma already follows the last member. Where it does, removing
  // the new member must leave it; where it does not, the comma that came with the append has to go
  // again.
  const std::string texts[] = {
      "{\n  \"model\": \"a\",\n  // \"model\": \"b\",\n  // \"small_model\": \"c\"\n}\n",
      "{\n  \"model\": \"a\"\n  // \"model\": \"b\"\n}\n",
      "{\n  \"model\": \"a\", // mine\n  /* \"model\": \"b\" */\n}",
      std::string("{\n\t\"mcp\": {\n\t\t\"docs\": {}\n\t\t// \"github\": {}\n\t}\n\t/* alternatives\n\t") +
          "\"model\": \"x\",\n\t*/\n}\n",
      "{\r\n  // only a comment\r\n}\r\n",
      "{\"a\": 1 /* alt */}",
      "{\"a\": 1, // alt\n}",
  };
  for (const std::string& text : texts) {
    auto doc = jsonc::Document::parse(text);
    ASSERT_TRUE(doc.ok()) << text;
    jsonc::Object* root = doc->root_object();
    ASSERT_NE(root, nullptr);
    auto added = root->append("provider", json::Value{{"name", "Corvana"}});
    ASSERT_TRUE(added.ok()) << text;
    const std::string mid = doc->print();
    EXPECT_TRUE(jsonc::read(mid).ok()) << mid;
    // The member is removed through the document that appended it. Parsing `mid` afresh would not
    // do, as that text no longer shows whether the comma before the new member was there from the
    // start.
    root->remove(*added);
    EXPECT_EQ(doc->print(), text) << mid;
  }
}

// A member removed with Comments::keep leaves every comment of its text:
// those inside its object, before it and after it on its line.
TEST(JsoncEdit, RemovingAMemberCanKeepItsComments) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"{\n  \"a\": 1,\n  \"p\": {\n    // mine\n    \"k\": {/* deep */}\n  }\n}\n",
       "{\n  \"a\": 1\n  // mine\n  /* deep */\n}\n"},
      {"{\n  \"p\": { /* one */ }, // two\n  \"a\": 1\n}\n", "{\n  /* one */\n  // two\n  \"a\": 1\n}\n"},
      {"{\"a\": 1, \"p\": {/* x */}}", "{\"a\": 1 /* x */}"},
      {"{\"p\": {/* x */}, \"a\": 1}", "{/* x */ \"a\": 1}"},
      {"{\r\n\t\"p\": {\r\n\t\t// crlf\r\n\t}\r\n}\r\n", "{\r\n\t// crlf\r\n}\r\n"},
      {"{\"a\": 1, \"p\": {} // end\n}", "{\"a\": 1 // end\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto doc = jsonc::Document::parse(c.in);
    ASSERT_TRUE(doc.ok());
    jsonc::Object* root = doc->root_object();
    // `find` must give a member here, which holds because each input has a "p" in its root.
    root->remove(root->find("p"), jsonc::Object::Comments::keep);
    const std::string out = doc->print();
    EXPECT_EQ(out, c.out);
    // Reading back also shows that no kept line comment has swallowed what follows: "// two" has
    // to end its line before "a".
    auto v = jsonc::read(out);
    ASSERT_TRUE(v.ok()) << out;
    EXPECT_FALSE((*v)->contains("p")) << out;
  }
}
