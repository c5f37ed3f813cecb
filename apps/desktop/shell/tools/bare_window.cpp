// The floor for the window's start and memory figures: a bare WebKitGTK
// window with a static page (six plain cards, no script). Prints the monotonic microseconds of the first
// frame after the page loaded.
#include <webkit2/webkit2.h>

#include <cstdio>

static gboolean on_tick(GtkWidget*, GdkFrameClock*, gpointer) {
  std::printf("%lld\n", static_cast<long long>(g_get_monotonic_time()));
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) gtk_widget_add_tick_callback(GTK_WIDGET(view), on_tick, nullptr, nullptr);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1240, 860);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(
      WEBKIT_WEB_VIEW(view),
      "<!doctype html><html><head><style>"
      "body{font:14px sans-serif;display:grid;grid-template-columns:1fr 1fr;gap:16px;padding:24px}"
      "div{border:1px solid #ddd;border-radius:8px;padding:16px}</style></head><body>"
      "<div>Codex</div><div>Claude Code</div><div>OpenCode</div>"
      "<div>DeepSeek Harness</div><div>WorkBuddy</div><div>Claude Desktop</div></body></html>",
      nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
