#include "ortavi_platform/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace shared_library = ortavi_platform::shared_library;

TEST(SharedLibrary, OpensALibraryAndBindsItsFunctions) {
  shared_library::Library libc;
  ASSERT_EQ(shared_library::open("libc.so.6", &libc), "");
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

  void* untouched = &none;
  const std::string unopened = shared_library::find(none, "strlen", &untouched);
  EXPECT_NE(unopened.find("strlen"), std::string::npos) << unopened;
  EXPECT_EQ(untouched, &none);

  shared_library::Library libc;
  ASSERT_EQ(shared_library::open("libc.so.6", &libc), "");
  const std::string missing = shared_library::find(libc, "ortavi_no_such_symbol", &untouched);
  EXPECT_NE(missing.find("ortavi_no_such_symbol"), std::string::npos) << missing;
  EXPECT_EQ(untouched, &none);
}
