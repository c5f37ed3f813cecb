// Keys in a request are wiped before their memory is freed, on every path of
// a command. The global allocator of this test binary looks into each block
// as it is freed and counts the blocks that still hold the armed key.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "app_fixture.hpp"

namespace {

// The text looked for (static storage, never freed), or null.
std::atomic<const char*> g_needle{nullptr};
std::atomic<std::size_t> g_needle_size{0};
std::atomic<int> g_found{0};

void inspect(void* p) noexcept {
  const char* needle = g_needle.load(std::memory_order_acquire);
  if (p == nullptr || needle == nullptr) return;
  std::size_t n = ::malloc_usable_size(p);
  std::size_t k = g_needle_size.load(std::memory_order_relaxed);
  if (n >= k && ::memmem(p, n, needle, k) != nullptr) g_found.fetch_add(1);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}

namespace ortavi_desktop::testing {
namespace {

constexpr char kNeedle[] = "sk-wipe-needle-0123456789abcdefghijklmnop";

// Counts the freed blocks holding the needle while it is armed.
class FreedKeys {
 public:
  FreedKeys() {
    g_found = 0;
    g_needle_size = sizeof(kNeedle) - 1;
    g_needle.store(kNeedle, std::memory_order_release);
  }
  ~FreedKeys() { g_needle.store(nullptr, std::memory_order_release); }
  int found() const { return g_found.load(); }
};

class WipeTest : public AppFixture {};

TEST_F(WipeTest, TheObserverSeesAKeyFreedUnwiped) {
  FreedKeys freed;
  { std::string plain(kNeedle); }
  EXPECT_EQ(freed.found(), 1);
  {
    std::string wiped(kNeedle);
    ortavi_platform::secret::wipe(wiped);
  }
  EXPECT_EQ(freed.found(), 1);
}

// Each payload holds the key, also in the middle of the payload.
TEST_F(WipeTest, KeysOfARefusedCallAreWipedBeforeTheyAreFreed) {
  start();
  const std::string key = kNeedle;
  struct Case {
    const char* command;
    std::string payload;
  } cases[] = {
      {"site_save_key", R"({"key":")" + key + R"(","expectedGeneration":0,"saveUnverified":true})"},
      {"profile_save", R"({"agentId":"codex","revision":"r","advanced":{"note":")" + key + R"("},"key":")" + key +
                           R"(","model":"gpt-5","activate":false})"},
      {"profile_test", R"({"agentId":"codex","revision":"r","key":")" + key + R"(","model":"gpt-5"})"},
      {"provider_test",
       R"({"kind":"model","key":")" + key +
           R"(","baseUrl":"https://relay.example/v1","protocol":"responses","auth":"bearer","model":"m"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    for (const char* id : {"not-a-uuid", ""}) {
      std::string args = request(c.payload, id);
      std::optional<Reply> r;
      int found = 0;
      {
        FreedKeys freed;
        r = app_->call("main", c.command, std::move(args));
        found = freed.found();
      }
      ASSERT_TRUE(r);
      ASSERT_EQ(r->kind, Reply::Kind::answer) << r->text;
      EXPECT_EQ(parsed(*r)["error"]["code"], "INPUT_INVALID");
      EXPECT_EQ(found, 0) << id;
    }
  }
}

}  // namespace
}  // namespace ortavi_desktop::testing
