/*
 * Checks the error vocabulary as data and then the functions that read it. The first tests walk
 * the whole table and pin its size, its spelling and how its codes divide among subsystems, so any
 * edit to a row tends to show up as a changed count. The later ones cover lookup, raising and the
 * match against `Code`.
 */
#include "ortavi_domain/errors.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace ortavi_domain {
namespace {

// Listed by hand, so a new subsystem must be added here to be covered by the loop that uses it.
constexpr Subsystem kAll[] = {Subsystem::adapters, Subsystem::stores,   Subsystem::environment,
                              Subsystem::services, Subsystem::commands, Subsystem::user_interface};

TEST(ErrorCodes, NinetySevenDistinctUpperSnakeCodes) {
  auto codes = error_codes();
  ASSERT_EQ(codes.size(), 97u);
  std::set<std::string_view> seen;
  for (const ErrorCode& e : codes) {
    // `insert` reports false for a code already seen, which exposes duplicates.
    EXPECT_TRUE(seen.insert(e.code).second) << e.code;
    ASSERT_FALSE(e.code.empty());
    EXPECT_NE(e.code.front(), '_') << e.code;
    EXPECT_NE(e.code.back(), '_') << e.code;
    for (char c : e.code) EXPECT_TRUE((c >= 'A' && c <= 'Z') || c == '_') << e.code;
    // A row that no subsystem raises could never be used by `raise`.
    EXPECT_NE(e.raised_by, 0) << e.code;
    // Keeps the bits of the retry mask that are missing from the raised mask. Raised 0b0010 with
    // retryable 0b1010 leaves 0b1000, a failure.
    EXPECT_EQ(e.retryable_in & ~e.raised_by, 0) << e.code << ": retryable where not raised";
  }
}

TEST(ErrorCodes, NinetyFourCoreAndThreeInterfaceOnly) {
  std::set<std::string_view> ui_only;
  int core = 0;
  for (const ErrorCode& e : error_codes()) {
    if (e.core()) {
      ++core;
      continue;
    }
    ui_only.insert(e.code);
    // Comparing the optional with false also fails when it is empty, so this proves that the
    // interface raises the code and that it isn't retryable.
    EXPECT_EQ(e.retryable(Subsystem::user_interface), false) << e.code;
  }
  // Together with the three interface codes this makes up the 97 rows.
  EXPECT_EQ(core, 94);
  EXPECT_EQ(ui_only, (std::set<std::string_view>{"BRIDGE_UNAVAILABLE", "CONTRACT_INVALID", "DESKTOP_REQUIRED"}));
}

TEST(ErrorCodes, CodesPerRaisingSubsystem) {
  // {subsystem, not retryable, retryable}
  struct Row {
    Subsystem s;
    int fixed;
    int retry;
  };
  // The rows add up to 109, not 97, because a code raised by several subsystems counts once in
  // each. INPUT_INVALID alone counts four times.
  const Row rows[] = {{Subsystem::adapters, 6, 3},  {Subsystem::stores, 15, 24}, {Subsystem::environment, 1, 29},
                      {Subsystem::services, 2, 17}, {Subsystem::commands, 1, 8}, {Subsystem::user_interface, 3, 0}};
  for (const Row& row : rows) {
    int fixed = 0, retry = 0;
    for (const ErrorCode& e : error_codes()) {
      auto flag = e.retryable(row.s);
      // An empty flag means the subsystem doesn't raise the code, so it goes into neither count.
      if (flag) ++(*flag ? retry : fixed);
    }
    EXPECT_EQ(fixed, row.fixed) << static_cast<int>(row.s);
    EXPECT_EQ(retry, row.retry) << static_cast<int>(row.s);
  }
}

TEST(ErrorCodes, OnlyThreeCodesChangeFlagWithTheSubsystem) {
  std::set<std::string_view> mixed;
  for (const ErrorCode& e : error_codes()) {
    // Holds at most true and false, so a size of 2 means that subsystems disagree on the code.
    std::set<bool> flags;
    for (Subsystem s : kAll) {
      if (auto f = e.retryable(s)) flags.insert(*f);
    }
    if (flags.size() > 1) mixed.insert(e.code);
  }
  EXPECT_EQ(mixed, (std::set<std::string_view>{"FILE_TOO_LARGE", "INPUT_INVALID", "KEY_MISSING"}));

  for (std::string_view code : mixed) {
    const ErrorCode* e = find_error_code(code);
    ASSERT_NE(e, nullptr);
    // In all three codes it is services that allows a retry; the loop below checks that the others
    // which raise them do not.
    EXPECT_EQ(e->retryable(Subsystem::services), true) << code;
    for (Subsystem s : {Subsystem::adapters, Subsystem::stores, Subsystem::commands}) {
      if (auto f = e->retryable(s)) {
        EXPECT_FALSE(*f) << code << " in " << static_cast<int>(s);
      }
    }
  }
}

TEST(ErrorCodes, BusyCodesAreRetryableWhereverRaised) {
  // The list is written out by hand, so a new busy code has to be added to it.
  for (std::string_view code :
       {"PROFILE_BUSY", "WORKBUDDY_CONFIG_BUSY", "HARNESS_CONFIG_BUSY", "PROBE_BUSY", "VERSION_BUSY", "UPDATE_BUSY"}) {
    const ErrorCode* e = find_error_code(code);
    ASSERT_NE(e, nullptr) << code;
    // Equal masks mean that no raising subsystem treats the code as final.
    EXPECT_EQ(e->retryable_in, e->raised_by) << code;
  }
}

TEST(ErrorCodes, RaiseTakesTheFlagOfTheRaisingSubsystem) {
  struct Case {
    Subsystem s;
    std::string_view code;
    bool retryable;
  };
  // Each pair is one the table allows; any other would trip the assertion in `raise`.
  // INPUT_INVALID appears with both outcomes to show that the flag follows the subsystem.
  const Case cases[] = {
      {Subsystem::services, "INPUT_INVALID", true},    {Subsystem::commands, "INPUT_INVALID", false},
      {Subsystem::adapters, "INPUT_INVALID", false},   {Subsystem::stores, "FILE_TOO_LARGE", false},
      {Subsystem::services, "FILE_TOO_LARGE", true},   {Subsystem::stores, "KEY_MISSING", false},
      {Subsystem::adapters, "PROFILE_CONFLICT", true}, {Subsystem::environment, "UPDATE_NATIVE_REQUIRED", false},
      {Subsystem::commands, "UPDATE_BUSY", true},
  };
  for (const Case& c : cases) {
    AppError e = raise(c.s, c.code, "消息");
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, "消息");
    EXPECT_EQ(e.retryable, c.retryable) << c.code;
  }
}

TEST(ErrorCodes, LookupIsExact) {
  EXPECT_NE(find_error_code("PROFILE_CONFLICT"), nullptr);
  EXPECT_EQ(find_error_code("profile_conflict"), nullptr);
  EXPECT_EQ(find_error_code("PROFILE_CONFLICT "), nullptr);
  // The search lands on the first row here and past the last one for "ZZZ", so the equality test
  // and the end test are both exercised.
  EXPECT_EQ(find_error_code(""), nullptr);
  EXPECT_EQ(find_error_code("ZZZ"), nullptr);
  // A known code asked about by a subsystem that doesn't raise it gives no flag at all, which is
  // not the same as false.
  EXPECT_FALSE(find_error_code("UPDATE_NATIVE_REQUIRED")->retryable(Subsystem::stores).has_value());
}

// Every value of Code spells a code of the vocabulary, each its own, and an
// error is its code's and no other's.
TEST(ErrorCodes, EachDecidedCodeIsOneOfTheVocabulary) {
  std::set<std::string_view> names;
  // Tries numbers beyond the named values on purpose, as those must give an empty name.
  for (int i = 0; i <= 255; ++i) {
    const Code c = static_cast<Code>(i);
    const std::string_view name = code_name(c);
    if (name.empty()) {
      // An error with an empty code must not match a value with an empty name.
      EXPECT_FALSE(is(AppError::make("", "", false), c));
      continue;
    }
    ASSERT_NE(find_error_code(name), nullptr) << name;
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_TRUE(is(AppError::make(std::string(name), "消息", false), c)) << name;
    // One extra character rules out matching by prefix.
    EXPECT_FALSE(is(AppError::make(std::string(name) + "_", "消息", false), c)) << name;
    // WRITE_FAILED is in the table but has no `Code` value, so no value may match it.
    EXPECT_FALSE(is(AppError::make("WRITE_FAILED", "消息", false), c)) << name;
  }
  // A lower bound, so adding values to `Code` doesn't break the test, while losing one of the
  // twelve does.
  EXPECT_GE(names.size(), 12u);
  EXPECT_TRUE(is(raise(Subsystem::services, "PROFILE_CONFLICT", "消息"), Code::profile_conflict));
  EXPECT_FALSE(is(raise(Subsystem::services, "PROFILE_CONFLICT", "消息"), Code::recovery_conflict));
}

// The display text is the code, a colon and the message, so two errors that differ only in the
// flag read the same.
TEST(AppErrorRecord, DisplayIgnoresRetryable) {
  AppError a = AppError::make("PROFILE_CONFLICT", "配置已变化，请刷新后重试。", true);
  AppError b = AppError::make("PROFILE_CONFLICT", "配置已变化，请刷新后重试。", false);
  EXPECT_EQ(a.display(), "PROFILE_CONFLICT: 配置已变化，请刷新后重试。");
  EXPECT_EQ(a.display(), b.display());
}

}  // namespace
}  // namespace ortavi_domain
