// Test builds only: a Unix socket (0600) through which window tests drive
// the real window. One JSON request line per connection, one answer line:
//   {"op":"eval","body":"return 1+1"}      -> {"ok":true,"value":2}
//   {"op":"snapshot","path":"/tmp/x.png"}  -> {"ok":true,"bytes":N}
//   {"op":"dialog","answer":"/p"|null}     -> answers the oldest pending dialog
//   {"op":"openers"}                       -> {"ok":true,"calls":[...]}
//   {"op":"release"}                       -> sends the held answers: {"ok":true,"released":N}
//   {"op":"painted"}                       -> {"ok":true,"painted_us":N} (0: not yet)
//   {"op":"window"}                        -> {"ok":true,"title":T,"icons":[{"width","height","argb"}]}
//                                             (the icons as the window manager reads them, _NET_WM_ICON)
//   {"op":"resize","width":W,"height":H}   -> resizes the window (the page follows later)
//   {"op":"click","x":X,"y":Y}             -> a pointer click at view coordinates
//   {"op":"type","text":"..."}             -> key presses for each character
//   {"op":"key","name":"Return"}           -> one named key (GDK key name)
// Pointer and keys go through GTK to WebKit as the user's input does.
#if defined(CORVANA_SHELL_TESTING)
#include <cairo.h>
#include <jsc/jsc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "ortavi_platform/json.hpp"
#include "shell.hpp"
#include "shell_dispatch.hpp"

namespace corvana_shell {
namespace {

namespace json = ortavi_platform::json;
using Done = std::function<void(json::Value)>;

// Lets a test process drive the window through one-line JSON requests. `start_control_socket`
// binds the socket and starts a thread in `serve`, which reads a request, posts it to the main
// loop and blocks on a future until the answer is there. `handle` picks the operation and fulfils
// the future through `done`, at once or from a later callback. Connections are served one after
// another, so a request whose `done` is not called holds up the ones behind it.
json::Value failure(std::string why) { return json::Value{{"ok", false}, {"error", std::move(why)}}; }

// The failure of an asynchronous WebKit call, its error freed.
json::Value failure(GError* err, const char* fallback) {
  // The message is copied into the JSON value before the error that owns it is freed.
  json::Value v = failure(err != nullptr ? err->message : fallback);
  if (err != nullptr) g_error_free(err);
  return v;
}

// The title and the icons that the window manager is given: _NET_WM_ICON
// holds, per icon, its width, its height and that many ARGB pixels.
json::Value window_facts(Window* w) {
  json::Value icons = json::Value::array();
  GdkWindow* gw = gtk_widget_get_window(w->window);
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  // A widget that is not realized has no GdkWindow, and a property of another format could not be
  // read as longs; either way the icon list stays empty.
  if (gw != nullptr &&
      gdk_property_get(gw, gdk_atom_intern_static_string("_NET_WM_ICON"), gdk_atom_intern_static_string("CARDINAL"), 0,
                       1 << 22, FALSE, &type, &format, &length, &data) &&
      format == 32) {
    // Format-32 items come as longs (the request above is in bytes, 4 MiB at most).
    const auto* items = reinterpret_cast<const long*>(data);
    // `length` counts bytes, so with 8-byte longs a single 16 x 16 icon is 2064 bytes, or 258
    // items.
    const std::size_t n = static_cast<std::size_t>(length) / sizeof(long);
    std::size_t i = 0;
    while (i + 2 <= n) {
      const auto width = static_cast<std::size_t>(items[i]), height = static_cast<std::size_t>(items[i + 1]);
      // The loop condition keeps `n - i - 2` from wrapping below zero. A zero size or an icon cut
      // off by the request limit ends the walk, and the icons already read are kept.
      if (width == 0 || height == 0 || width * height > n - i - 2) break;
      json::Value argb = json::Value::array();
      // The mask keeps the low 32 bits of each long, so an opaque black pixel is 4278190080 even
      // if its long was sign-extended to a negative number.
      for (std::size_t k = 0; k < width * height; ++k)
        argb.push_back(static_cast<std::int64_t>(items[i + 2 + k] & 0xffffffff));
      icons.push_back(json::Value{{"width", static_cast<std::int64_t>(width)},
                                  {"height", static_cast<std::int64_t>(height)},
                                  {"argb", std::move(argb)}});
      // Steps over the two size items and the pixels; after a 16 x 16 icon at 0 the next one
      // starts at 258.
      i += 2 + width * height;
    }
  }
  g_free(data);
  const char* title = gtk_window_get_title(GTK_WINDOW(w->window));
  return json::Value{{"ok", true}, {"title", title != nullptr ? title : ""}, {"icons", std::move(icons)}};
}

// Event times are milliseconds in 32 bits, while the monotonic clock counts microseconds.
guint32 event_time() { return static_cast<guint32>(g_get_monotonic_time() / 1000); }

// A synthesised event delivered to the view as GTK delivers the device's.
void deliver(Window* w, GdkEvent* e) {
  // Delivery is synchronous, so the event can be freed right after it. Freeing also releases the
  // window reference and the key string that the callers put in.
  gtk_widget_event(GTK_WIDGET(w->view), e);
  gdk_event_free(e);
}

void pointer_event(Window* w, GdkEventType type, double x, double y) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->view));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw)));
  GdkEvent* e = gdk_event_new(type);
  int ox = 0, oy = 0;
  // Root coordinates are the view's origin on the screen plus the view coordinates: origin 100 and
  // x 20 give `x_root` 120.
  gdk_window_get_origin(gw, &ox, &oy);
  if (type == GDK_MOTION_NOTIFY) {
    // The event owns a reference to its window, because freeing the event drops one.
    e->motion.window = GDK_WINDOW(g_object_ref(gw));
    e->motion.time = event_time();
    e->motion.x = x;
    e->motion.y = y;
    e->motion.x_root = ox + x;
    e->motion.y_root = oy + y;
  } else {
    e->button.window = GDK_WINDOW(g_object_ref(gw));
    e->button.time = event_time();
    e->button.x = x;
    e->button.y = y;
    e->button.x_root = ox + x;
    e->button.y_root = oy + y;
    e->button.button = 1;
    // The state describes the buttons held just before the event, so button 1 is set on the
    // release but not on the press.
    e->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
  }
  gdk_event_set_device(e, pointer);
  deliver(w, e);
}

// Press and release of one key value; false when the keyboard has no key for it.
bool key_event(Window* w, guint keyval) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->view));
  GdkDisplay* display = gdk_window_get_display(gw);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) || n == 0) {
    return false;
  }
  const guint16 code = static_cast<guint16>(keys[0].keycode);
  // Level 1 is the shifted level, so "A" on a US layout uses the key of "a" with the Shift bit
  // set. No separate Shift key press is sent.
  const guint state = keys[0].level == 1 ? GDK_SHIFT_MASK : 0;
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->key.window = GDK_WINDOW(g_object_ref(gw));
    e->key.time = event_time();
    e->key.keyval = keyval;
    e->key.hardware_keycode = code;
    e->key.state = state;
    const gunichar ch = gdk_keyval_to_unicode(keyval);
    // `g_unichar_to_utf8` writes at most 6 bytes and no terminator; the zeroed buffer supplies it.
    // A key without a character, such as an arrow, gets an empty string.
    char utf8[8] = {};
    if (ch != 0) g_unichar_to_utf8(ch, utf8);
    // Must be a GLib allocation, since it is freed together with the event.
    e->key.string = g_strdup(utf8);
    e->key.length = static_cast<gint>(std::strlen(utf8));
    e->key.is_modifier = FALSE;
    gdk_event_set_device(e, keyboard);
    deliver(w, e);
  }
  return true;
}

// Runs one request on the main loop; `done` may be called later, once.
void handle(Window* w, const json::Value& req, Done done) {
  const std::string op = req.value("op", "");
  if (op == "eval") {
    struct Ctx {
      Done done;
    };
    // Lives on the heap because the call finishes after `handle` has returned; the callback
    // deletes it once `done` has run.
    auto* c = new Ctx{std::move(done)};
    const std::string body = req.value("body", "");
    // The text runs as a function body, so it needs `return` to give a value, and a returned
    // promise is awaited. The null world name selects the page's own script world.
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          auto* c = static_cast<Ctx*>(p);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (v == nullptr) {
            c->done(failure(err, "failed"));
          } else {
            // Stays null when the script returns undefined, which has no JSON form, or when the
            // text does not parse.
            json::Value value = nullptr;
            if (!jsc_value_is_undefined(v)) {
              char* text = jsc_value_to_json(v, 0);
              auto parsed = json::parse_strict(text != nullptr ? text : "null");
              if (parsed.ok()) value = *parsed;
              g_free(text);
            }
            g_object_unref(v);
            c->done(json::Value{{"ok", true}, {"value", value}});
          }
          delete c;
        },
        c);
  } else if (op == "snapshot") {
    struct Ctx {
      Done done;
      std::string path;
    };
    auto* c = new Ctx{std::move(done), req.value("path", "")};
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          auto* c = static_cast<Ctx*>(p);
          GError* err = nullptr;
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (s == nullptr) {
            c->done(failure(err, "no snapshot"));
          } else {
            bool ok = cairo_surface_write_to_png(s, c->path.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(s);
            struct stat st {};
            // Runs only after a successful write, so the byte count is that of the finished PNG.
            ok = ok && ::stat(c->path.c_str(), &st) == 0;
            c->done(ok ? json::Value{{"ok", true}, {"bytes", static_cast<std::int64_t>(st.st_size)}}
                       : failure("png not written"));
          }
          delete c;
        },
        c);
  } else if (op == "dialog") {
    std::optional<std::string> path;
    // Null, a missing member or any value but a string leaves `path` empty, and the dialog is
    // answered without a path.
    if (auto a = req.find("answer"); a != req.end() && a->is_string()) path = a->get<std::string>();
    // Off the main loop: the waiting job may need it to finish.
    std::thread([path, done = std::move(done)] {
      // Calling `done` from this thread works because it only fulfils the promise that `serve`
      // waits on.
      done(testing_hooks::answer_dialog(path) ? json::Value{{"ok", true}} : failure("no dialog is waiting"));
    }).detach();
  } else if (op == "release") {
    done(json::Value{{"ok", true}, {"released", release_held_answers()}});
  } else if (op == "openers") {
    done(json::Value{{"ok", true}, {"calls", testing_hooks::opener_calls()}});
  } else if (op == "window") {
    done(window_facts(w));
  } else if (op == "resize") {
    gtk_window_resize(GTK_WINDOW(w->window), static_cast<gint>(req.value("width", 1240)),
                      static_cast<gint>(req.value("height", 860)));
    done(json::Value{{"ok", true}});
  } else if (op == "click") {
    const double x = req.value("x", 0.0), y = req.value("y", 0.0);
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    // The pointer moves to the spot first, as a real one would, so the page sees it there before
    // the button goes down.
    pointer_event(w, GDK_MOTION_NOTIFY, x, y);
    pointer_event(w, GDK_BUTTON_PRESS, x, y);
    pointer_event(w, GDK_BUTTON_RELEASE, x, y);
    // Says that GTK has delivered the events; the page may still be handling them.
    done(json::Value{{"ok", true}});
  } else if (op == "type" || op == "key") {
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    std::vector<guint> keyvals;
    if (op == "key") {
      // An unknown name yields `GDK_KEY_VoidSymbol`, which the loop below turns into a failure.
      keyvals.push_back(gdk_keyval_from_name(req.value("name", "").c_str()));
    } else {
      const std::string text = req.value("text", "");
      // Moves by whole UTF-8 characters, so a two-byte letter gives one key value.
      for (const char* p = text.c_str(); *p != 0; p = g_utf8_next_char(p)) {
        keyvals.push_back(gdk_unicode_to_keyval(g_utf8_get_char(p)));
      }
    }
    for (guint k : keyvals) {
      // Returning here keeps `done` to a single call. Keys before the failing one have already
      // reached the page.
      if (k == GDK_KEY_VoidSymbol || !key_event(w, k)) {
        done(failure("no key for a character"));
        return;
      }
    }
    done(json::Value{{"ok", true}});
  } else if (op == "painted") {
    done(json::Value{{"ok", true}, {"painted_us", w->painted_us}});
  } else {
    done(failure("unknown op"));
  }
}

// Needs a thread of its own: it blocks on answers that the main loop produces, so running it there
// would deadlock.
void serve(int listener, Window* w) {
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call is retried; any other accept error ends the thread and with it the
      // control socket.
      if (errno == EINTR) continue;
      return;
    }
    std::string line;
    char buf[4096];
    // A request may arrive in several pieces, so reading goes on until a newline, the end of the
    // stream or an error.
    while (line.find('\n') == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    // Drops whatever follows the first newline. If the peer closed without sending one, the whole
    // text is the request.
    line = line.substr(0, line.find('\n'));
    auto req = json::parse_strict(line);
    std::promise<json::Value> answer;
    auto got = answer.get_future();
    if (!req.ok() || !req->is_object()) {
      answer.set_value(failure("not a JSON object"));
    } else {
      // A promise can only be moved, but `Done` is a `std::function` and needs a copyable
      // callable, hence the shared pointer.
      auto shared = std::make_shared<std::promise<json::Value>>(std::move(answer));
      json::Value r = *req;
      post_to_main([w, r, shared] { handle(w, r, [shared](json::Value v) { shared->set_value(std::move(v)); }); });
    }
    // Blocks until `done` has set the value; for a request that is not an object it was set above.
    const std::string out = json::write(got.get()) + "\n";
    size_t off = 0;
    // A write may take only part of the answer, so `off` tracks what has gone out.
    while (off < out.size()) {
      ssize_t n = ::write(fd, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
}

}  // namespace

bool start_control_socket(const std::string& path, Window* window) {
  sockaddr_un addr{};
  // The terminating zero must fit too: with the 108 bytes Linux gives `sun_path`, the longest path
  // is 107.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::unlink(path.c_str());
  // The mask applies to the whole process, so it is changed only around the bind and put back
  // before the result is looked at.
  const mode_t old = ::umask(0177);  // the socket is born 0600
  // Binding fails if the path already exists, which is why a socket file left by an earlier run is
  // unlinked first.
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return false;
  }
  // Comes after the socket is listening, so a failed start leaves the hooks off, and before the
  // thread starts, so that requests find them on.
  testing_hooks::activate();
  // The detached thread keeps the raw window pointer, so the window must stay alive for as long as
  // requests can arrive.
  std::thread(serve, fd, window).detach();
  return true;
}

}  // namespace corvana_shell
#endif
