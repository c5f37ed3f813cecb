// A system library opened when it is first needed instead of at start-up.
//
// Every library the program links is mapped and relocated before main runs,
// and the window's start waits for that: the HTTP client's and the update
// archive's libraries, with what they pull in, cost it about 45 ms, though a
// run may never call them. Those two are opened here on first use.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace ortavi_platform::shared_library {

// A library opened for the rest of the process's life (never closed).
struct Library {
  void* handle = nullptr;
};

// Opens `name` (a soname such as "libcurl.so.4") with every symbol bound
// now and none of them made global. Empty on success, else why not: the
// loader's reason, which names the library. Nothing is loaded after a failure.
std::string open(const char* name, Library* out);

// The address of `symbol` in `lib`. Empty on success, else why not, naming
// the symbol; `*out` is left alone then.
std::string find(const Library& lib, const char* symbol, void** out);

// `find` into a typed function pointer.
template <class F>
std::string bind(const Library& lib, const char* symbol, F*& fn) {
  void* p = nullptr;
  std::string why = find(lib, symbol, &p);
  if (why.empty()) fn = reinterpret_cast<F*>(p);
  return why;
}

// Binds symbols of one library one after another, keeping the first failure.
class Binder {
 public:
  explicit Binder(const Library& lib) : lib_(lib) {}
  template <class F>
  void operator()(const char* symbol, F*& fn) {
    if (why_.empty()) why_ = bind(lib_, symbol, fn);
  }
  std::string why() && { return std::move(why_); }

 private:
  const Library& lib_;
  std::string why_;
};

// The table of functions `Api` from the library `name`, opened and bound by
// `bind_all` once for the process, then started by `start` when given (which
// answers empty, or why not). Null when any of that failed; `why` then says
// why, and every later call answers the same.
template <class Api>
const Api* functions(const char* name, void (*bind_all)(Binder&, Api&), std::string (*start)(const Api&),
                     std::string* why) {
  static Api api{};
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [&] {
    Library lib;
    failure = open(name, &lib);
    if (!failure.empty()) return;
    Binder binder(lib);
    bind_all(binder, api);
    failure = std::move(binder).why();
    if (failure.empty() && start != nullptr) failure = start(api);
  });
  if (!failure.empty()) {
    if (why != nullptr) *why = failure;
    return nullptr;
  }
  return &api;
}

}  // namespace ortavi_platform::shared_library
