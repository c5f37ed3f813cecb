/*
 * Loads libraries at run time and looks up their functions, first one by one and then as a whole
 * table filled by a binding callback and checked by a start callback. The single steps return an
 * empty text on success and otherwise the reason, which names what was missing. A table is handed
 * out as a pointer, null on failure, and asking again must give the same answer without starting
 * it a second time.
 */
#include "ortavi_platform/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace shared_library = ortavi_platform::shared_library;

TEST(SharedLibrary, OpensALibraryAndBindsItsFunctions) {
  shared_library::Library libc;
  ASSERT_EQ(shared_library::open("libc.so.6", &libc), "");
  // The pointer's type is what the later call relies on, as a symbol looked up by name carries no
  // signature to check against.
  std::size_t (*length)(const char*) = nullptr;
  ASSERT_EQ(shared_library::bind(libc, "strlen", length), "");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("corvana"), 7u);
}

TEST(SharedLibrary, SaysWhichLibraryOrSymbolIsMissing) {
  shared_library::Library none;
  const std::string why = shared_library::open("libortavi-missing.so.9", &none);
  EXPECT_NE(why.find("libortavi-missing.so.9"), std::string::npos) << why;
  EXPECT_EQ(none.handle, nullptr);

  // Any known non-null address would do here; it shows whether a failed lookup writes to its
  // output.
  void* untouched = &none;
  // With glibc a null handle given to dlsym means the default search scope, where strlen would be
  // found, so an unopened library has to be refused before that.
  const std::string unopened = shared_library::find(none, "strlen", &untouched);
  EXPECT_NE(unopened.find("strlen"), std::string::npos) << unopened;
  EXPECT_EQ(untouched, &none);

  shared_library::Library libc;
  ASSERT_EQ(shared_library::open("libc.so.6", &libc), "");
  const std::string missing = shared_library::find(libc, "ortavi_no_such_symbol", &untouched);
  EXPECT_NE(missing.find("ortavi_no_such_symbol"), std::string::npos) << missing;
  EXPECT_EQ(untouched, &none);
}

namespace {

struct Libc {
  std::size_t (*strlen)(const char*) = nullptr;
  int (*strcmp)(const char*, const char*) = nullptr;
};
// Counts the runs of the start callback, which captures nothing and so needs a variable outside
// the test.
int libc_starts = 0;

// The failing cases each have a table type of their own, so none of them shares a table with
// another case or with the one that loads.
struct Missing {
  int (*none)() = nullptr;
};
struct WithoutSymbol {
  std::size_t (*strlen)(const char*) = nullptr;
  int (*none)() = nullptr;
};
struct NotStarted {
  std::size_t (*strlen)(const char*) = nullptr;
};

}  // namespace

TEST(SharedLibrary, ATableIsBoundAndStartedOnceAndAFailureAnswersTheSameEveryTime) {
  // Wrapping the request in one lambda makes both calls come from the same place with the same
  // callback types.
  auto libc = [] {
    return shared_library::functions<Libc>(
        "libc.so.6",
        [](shared_library::Binder& bind, Libc& api) {
          bind("strlen", api.strlen);
          bind("strcmp", api.strcmp);
        },
        [](const Libc& api) {
          ++libc_starts;
          // An empty text means the start succeeded; other text is the reason for refusing the
          // table.
          return api.strcmp("a", "a") == 0 ? std::string() : std::string("strcmp is not strcmp");
        },
        nullptr);
  };
  const Libc* first = libc();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->strlen("relay"), 5u);
  EXPECT_EQ(libc(), first);
  EXPECT_EQ(libc_starts, 1);

  struct Row {
    const char* what;
    bool (*loads)(std::string*);
    const char* named;
  };
  const Row rows[] = {
      {"no such library",
       [](std::string* why) {
         return shared_library::functions<Missing>(
                    "libortavi-missing.so.9",
                    [](shared_library::Binder& bind, Missing& api) { bind("none", api.none); }, nullptr,
                    why) != nullptr;
       },
       "libortavi-missing.so.9"},
      {"no such symbol",
       [](std::string* why) {
         return shared_library::functions<WithoutSymbol>(
                    "libc.so.6",
                    [](shared_library::Binder& bind, WithoutSymbol& api) {
                      bind("strlen", api.strlen);
                      // The first symbol exists and the second doesn't, so a table that is only
                      // partly bound must count as a failure.
                      bind("ortavi_no_such_symbol", api.none);
                    },
                    nullptr, why) != nullptr;
       },
       "ortavi_no_such_symbol"},
      {"start refused",
       [](std::string* why) {
         return shared_library::functions<NotStarted>(
                    "libc.so.6", [](shared_library::Binder& bind, NotStarted& api) { bind("strlen", api.strlen); },
                    [](const NotStarted&) { return std::string("refused to start"); }, why) != nullptr;
       },
       "refused to start"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The second attempt gets a fresh string, so the reason must be given again and not only the
    // first time.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string why;
      EXPECT_FALSE(row.loads(&why));
      EXPECT_NE(why.find(row.named), std::string::npos) << why;
    }
  }
}
