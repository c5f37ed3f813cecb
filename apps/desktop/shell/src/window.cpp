/*
 * Builds the GTK window and its WebKit view, serves the app's documents over the corvana scheme
 * and carries the page's calls to the dispatcher and back. open_main_window ties all signal
 * handlers to one ViewState. A call enters at on_message on the main thread and goes to the
 * dispatcher with a Reply whose functions may be used from other threads. These put their work on
 * the ViewQueue, which runs it on the main loop in the order posted. Navigation is held to
 * allowed_document, while new windows, permission requests and downloads are turned down.
 */
#include <jsc/jsc.h>
#include <libsoup/soup.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "bridge_script.hpp"
#include "corvana_shell/app_scheme.hpp"
#include "corvana_shell/window_icon.hpp"
#include "shell.hpp"

namespace corvana_shell {
namespace {

// Answers and progress of one view, delivered on the main loop in order.
class ViewQueue {
 public:
  // Callable from any thread. scheduled_ is true while a drain is pending or running, so a burst
  // of posts shares one source and a running drain also takes items added meanwhile.
  void post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(fn));
    if (!scheduled_) {
      scheduled_ = true;
      // Default priority puts answers ahead of GTK's redraws and ordinary idle work. Being a
      // queued source, it does not run fn inside post(), even on the main thread. The source holds
      // a bare pointer, so the queue must outlive it.
      g_idle_add_full(G_PRIORITY_DEFAULT, &ViewQueue::drain, this, nullptr);
    }
  }

 private:
  static gboolean drain(gpointer p) {
    auto* q = static_cast<ViewQueue*>(p);
    while (true) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(q->mu_);
        // The empty test and the reset of scheduled_ share one lock. If they were apart, a post in
        // between would see scheduled_ still true, add no source and leave its item lying.
        if (q->items_.empty()) {
          q->scheduled_ = false;
          return G_SOURCE_REMOVE;
        }
        fn = std::move(q->items_.front());
        q->items_.pop_front();
      }
      // Runs with the mutex released, so fn may itself call post().
      fn();
    }
  }
  std::mutex mu_;
  std::deque<std::function<void()>> items_;
  bool scheduled_ = false;
};

// GTK's families (Pango separates several by commas), each as a quoted CSS
// family followed by a comma.
std::string css_families(const char* families) {
  std::string out, one;
  auto flush = [&] {
    // Trims the spaces around one name and skips blank ones: "Noto Sans, ,Inter" becomes "Noto
    // Sans", "Inter", each in quotes. The comma left at the end lets the caller append a generic
    // family directly.
    const auto first = one.find_first_not_of(' ');
    if (first != std::string::npos) {
      out += '"';
      out.append(one, first, one.find_last_not_of(' ') - first + 1);
      out += "\", ";
    }
    one.clear();
  };
  for (const char* p = families; *p != '\0'; ++p) {
    if (*p == ',') {
      flush();
      continue;
    }
    // A family name is plain text; a quote, backslash or line break would
    // end the string early.
    if (*p == '\n' || *p == '\r') continue;
    if (*p == '"' || *p == '\\') one += '\\';
    one += *p;
  }
  flush();
  return out;
}

// The page's font stacks name the macOS and Windows faces first; here each
// of those is a fontconfig match that fails, once for every size and weight
// the page uses, which cost the first frame about 70 ms. Here the faces are
// the desktop's: GTK's font setting for Latin text, then fontconfig's
// sans-serif for the page's language, which gives CJK text a CJK face.
std::string font_faces() {
  std::string desktop;
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
  if (name != nullptr) {
    PangoFontDescription* d = pango_font_description_from_string(name);
    const char* family = pango_font_description_get_family(d);
    // Without a family in the setting, desktop stays empty and the stack is just sans-serif.
    if (family != nullptr && *family != '\0') desktop = css_families(family);
    pango_font_description_free(d);
    g_free(name);
  }
  // The sheet is added at user level, where !important wins even over the page's own !important
  // rules.
  return ":root{--sans:" + desktop + "sans-serif !important;--mono:monospace !important}";
}

// Signal handlers, queued work and replies all keep a bare pointer to this, so it must not be
// freed while the view or a running command remains.
struct ViewState {
  Window window;
  Dispatcher dispatcher;
  std::string start_url;
  ViewQueue queue;
  JSCContext* js = nullptr;  // for reply values
};

// Used both for navigation and for each bridge call, so accepting more here lets those documents
// load and also reach the dispatcher.
bool allowed_document(const ViewState& s, std::string_view uri) {
  if (is_app_uri(uri)) return true;
#if defined(CORVANA_SHELL_DEV_URL)
  std::string_view dev = CORVANA_SHELL_DEV_URL;
  if (uri.substr(0, dev.size()) == dev) return true;
#endif
  (void)s;
  return false;
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SchemeAnswer a = answer(method != nullptr ? method : "GET", webkit_uri_scheme_request_get_uri(request));
  auto* body = new std::string(std::move(a.body));
  // The bytes point into the heap string, which is deleted when the last reference to them goes.
  // The stream holds one of its own, so the unrefs at the end give up only our share.
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(a.status), a.reason.c_str());
  // WebKit takes a bare MIME type here: with nosniff, "text/css; charset=utf-8"
  // would not count as a stylesheet. The header keeps the charset.
  const std::string mime = a.content_type.substr(0, a.content_type.find(';'));
  // "text/css; charset=utf-8" is passed as "text/css"; a type without a semicolon is passed whole.
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", a.content_type.c_str());
  for (const auto& [name, value] : a.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Each case settles the decision and returns TRUE, which keeps WebKit's default handling from
// running as well.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer user) {
  auto* s = static_cast<ViewState*>(user);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && allowed_document(*s, uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Anything the view cannot show would become a download.
      if (!webkit_response_policy_decision_is_mime_type_supported(r)) {
        webkit_policy_decision_ignore(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

// Null means no view is made, so a page's request for a new window comes to nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// TRUE marks the request as handled, so the denial stands.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

gboolean on_tick(GtkWidget*, GdkFrameClock*, gpointer user) {
  auto* s = static_cast<ViewState*>(user);
  // Runs just before the next frame is painted, and once per registration. The test keeps the
  // first time if several loads finished before a frame.
  if (s->window.painted_us == 0) s->window.painted_us = g_get_monotonic_time();
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user) {
  auto* s = static_cast<ViewState*>(user);
  // Once a frame has been timed, later loads leave the value alone.
  if (event == WEBKIT_LOAD_FINISHED && s->window.painted_us == 0) {
    gtk_widget_add_tick_callback(GTK_WIDGET(view), on_tick, s, nullptr);
    gtk_widget_queue_draw(GTK_WIDGET(view));
  }
}

// A string property of a posted object, wiped after copying (it may hold a key).
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  // Nothing is converted: a missing property or a number gives nullopt, which on_message refuses
  // as malformed.
  if (v != nullptr && jsc_value_is_string(v)) {
    if (char* raw = jsc_value_to_string(v)) {
      out = raw;
      // A plain memset just before the free could be optimised away; explicit_bzero is not.
      explicit_bzero(raw, std::strlen(raw));
      g_free(raw);
    }
  }
  if (v != nullptr) g_object_unref(v);
  return out;
}

// One bridge call: {command: text, args: JSON text, channel: number (-1: none)}.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer user) {
  auto* s = static_cast<ViewState*>(user);
  // The error rejects the page's promise. TRUE tells WebKit that the reply is dealt with here, now
  // or later.
  auto refuse = [reply](const char* why) {
    webkit_script_message_reply_return_error_message(reply, why);
    return TRUE;
  };
  // Only the window "main", only while its document is our own page.
  const char* uri = webkit_web_view_get_uri(s->window.view);
  // Read afresh for each call, since the view's document can change, and tested before any of the
  // message is looked at.
  if (s->window.label != "main" || uri == nullptr || !allowed_document(*s, uri)) return refuse("refused");
  if (!jsc_value_is_object(value)) return refuse("malformed call");
  auto command = string_property(value, "command");
  auto args = string_property(value, "args");
  if (!command || !args) return refuse("malformed call");
  std::optional<std::int64_t> channel;
  if (JSCValue* c = jsc_value_object_get_property(value, "channel")) {
    if (jsc_value_is_number(c)) {
      const double id = jsc_value_to_double(c);
      // Takes whole numbers from 1 to 2^53 - 1, the range JavaScript holds exactly. 7 passes; 7.5
      // is cast to 7 and no longer matches; -1 and NaN fail the first test. The range comes first
      // so that the cast cannot overflow. A refused id does not refuse the call, it only leaves it
      // without progress.
      if (id >= 1 && id <= 9007199254740991.0 && id == static_cast<double>(static_cast<std::int64_t>(id))) {
        channel = static_cast<std::int64_t>(id);
      }
    }
    g_object_unref(c);
  }

  // The reply and the progress of this call, in order, on the main loop.
  struct Pending {
    // The reference taken here keeps the reply alive after on_message returns. done and next_index
    // are changed only by queued work on the main loop, so they need no lock.
    WebKitScriptMessageReply* reply = nullptr;
    bool done = false;
    std::int64_t next_index = 0;
    explicit Pending(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    Pending(const Pending&) = delete;
    // Queued work owns the Pending too, so this cannot run ahead of an answer still in the queue.
    // The fields are copied into the lambda because the object may be gone when it runs.
    ~Pending() {
      // The last owner may be a worker thread: WebKit is touched on the main loop only.
      post_to_main([reply = reply, answered = done] {
        // If every holder lets go of the Reply without using it, the page gets an error instead of
        // a promise that stays open.
        if (!answered) webkit_script_message_reply_return_error_message(reply, "no answer");
        webkit_script_message_reply_unref(reply);
      });
    }
  };
  auto pending = std::make_shared<Pending>(reply);
  Reply r;
  r.answer = [s, pending](std::string envelope) {
    s->queue.post([s, pending, envelope = std::move(envelope)] {
      // The first answer or rejection wins; later ones are dropped.
      if (pending->done) return;
      pending->done = true;
      JSCValue* v = jsc_value_new_string(s->js, envelope.c_str());
      webkit_script_message_reply_return_value(pending->reply, v);
      g_object_unref(v);
    });
  };
  r.reject = [s, pending](std::string why) {
    s->queue.post([pending, why = std::move(why)] {
      if (pending->done) return;
      pending->done = true;
      webkit_script_message_reply_return_error_message(pending->reply, why.c_str());
    });
  };
  r.progress = [s, pending, channel](std::string message) {
    if (!channel) return;
    s->queue.post([s, pending, channel, message = std::move(message)] {
      if (pending->done) return;  // never after the answer
      // The message is pasted in as script source, so it must be valid JSON. On channel 7 a first
      // message {"n":0} gives window.__ortaviDeliver(7,0,{"n":0}); and the next carries index 1.
      // Counting here, not in the caller's thread, makes the indexes follow the order of delivery.
      const std::string js = "window.__ortaviDeliver(" + std::to_string(*channel) + "," +
                             std::to_string(pending->next_index++) + "," + message + ");";
      webkit_web_view_evaluate_javascript(s->window.view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  };
  // False from the dispatcher means nobody took the call. The rejection goes through the queue
  // like any other, so it has no effect if an answer was posted before it.
  if (!s->dispatcher || !s->dispatcher(Call{s->window.label, std::move(*command), std::move(*args)}, r)) {
    r.reject("unknown command");
  }
  return TRUE;
}

}  // namespace

// Called on the main thread, fn has run by the time this returns; from other threads it is queued
// while the loop runs. ViewQueue::post, by contrast, defers in both cases.
void post_to_main(std::function<void()> fn) {
  // Moved to the heap because the call may return before fn runs; the callback deletes it.
  auto* f = new std::function<void()>(std::move(fn));
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* fn = static_cast<std::function<void()>*>(p);
        (*fn)();
        delete fn;
        return G_SOURCE_REMOVE;
      },
      f);
}

Window* open_main_window(WebKitWebContext* context, Dispatcher dispatcher, const std::string& start_url) {
  // The scheme and the download handler are set up on the first call's context only, so a second
  // call would have to pass the same one.
  static bool scheme_registered = false;
  if (!scheme_registered) {
    scheme_registered = true;
    webkit_web_context_register_uri_scheme(context, "corvana", on_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure lets the app's pages count as a secure context; the CORS setting lets requests to the
    // scheme take part in cross-origin checks.
    webkit_security_manager_register_uri_scheme_as_secure(security, "corvana");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "corvana");
    g_signal_connect(context, "download-started", G_CALLBACK(on_download), nullptr);
  }

  auto* s = new ViewState();  // lives as long as the process
  s->dispatcher = std::move(dispatcher);
  s->start_url = start_url;
  s->window.label = "main";
  s->js = jsc_context_new();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const gchar* allow[] = {"corvana://app/*", nullptr};
  // Injected at document start so that the bridge is in place before the page's own scripts run,
  // and in the top frame only, so embedded frames do not get it.
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
#if defined(CORVANA_SHELL_TESTING)
  // Test builds: a recorder the tests name runs before the page's scripts.
  if (const char* path = std::getenv("ORTAVI_SHELL_TEST_SCRIPT")) {
    gchar* text = nullptr;
    // A file that cannot be read is passed over and the window opens without the recorder.
    if (g_file_get_contents(path, &text, nullptr, nullptr)) {
      WebKitUserScript* recorder = webkit_user_script_new(text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(content, recorder);
      webkit_user_script_unref(recorder);
      g_free(text);
    }
  }
#endif
  WebKitUserStyleSheet* faces = webkit_user_style_sheet_new(font_faces().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_STYLE_LEVEL_USER, allow, nullptr);
  webkit_user_content_manager_add_style_sheet(content, faces);
  webkit_user_style_sheet_unref(faces);
  // This name and the part after "::" in the signal below must agree, or on_message is not called.
  // Both are set before the view exists, so no message can come too early.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ortavi", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::ortavi", G_CALLBACK(on_message), s);

  // Both properties can be set only at construction, so the content manager has to be ready by
  // now. The view keeps its own reference to it, hence the unref that follows.
  s->window.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(s->window.view);
  // Covers windows opened without a user gesture; the rest are stopped by on_decide_policy and
  // on_create.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#if !defined(CORVANA_SHELL_DEV_URL)
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  g_signal_connect(s->window.view, "decide-policy", G_CALLBACK(on_decide_policy), s);
  g_signal_connect(s->window.view, "create", G_CALLBACK(on_create), s);
  g_signal_connect(s->window.view, "permission-request", G_CALLBACK(on_permission), s);
  g_signal_connect(s->window.view, "load-changed", G_CALLBACK(on_load_changed), s);

  // The built-in icons at every size, for this window and any the toolkit
  // makes (their bytes are static): a switcher picks the size it draws.
  GList* icons = nullptr;
  for (const WindowIcon& i : kWindowIcons) {
    // Four bytes per pixel with no padding: a row of a 48-pixel icon would be 192 bytes. No free
    // function is given because the pixels are not ours to release.
    icons = g_list_append(icons, gdk_pixbuf_new_from_data(i.rgba, GDK_COLORSPACE_RGB, TRUE, 8, i.size, i.size,
                                                          i.size * 4, nullptr, nullptr));
  }
  gtk_window_set_default_icon_list(icons);
  // GTK holds its own references to the icons, so the list and ours can go.
  g_list_free_full(icons, g_object_unref);

  s->window.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(s->window.window);
  gtk_window_set_title(win, "Corvana");
  gtk_window_set_default_size(win, 1240, 860);
  GdkGeometry geometry{};
  // A lower limit only: the window opens at 1240 by 860 and can be shrunk no further than this.
  geometry.min_width = 960;
  geometry.min_height = 680;
  gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(s->window.view));
  // Closing the window ends gtk_main, after which the process exits.
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // Loaded only after the handlers are connected, so that the first navigation is already judged
  // by on_decide_policy.
  webkit_web_view_load_uri(s->window.view, start_url.c_str());
  gtk_widget_show_all(s->window.window);
  // Points into the ViewState, so the caller may keep it but must not delete it.
  return &s->window;
}

}  // namespace corvana_shell
