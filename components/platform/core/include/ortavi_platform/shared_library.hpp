// A system library opened when it is first needed instead of at start-up.
//
// Every library the program links is mapped and relocated before main runs,
// and the window's start waits for that: the HTTP client's and the update
// archive's libraries, with what they pull in, cost it about 45 ms, though a
// run may never call them. Those two are opened here on first use.
#pragma once

#include <string>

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

}  // namespace ortavi_platform::shared_library
