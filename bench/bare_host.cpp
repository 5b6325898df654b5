// The least a GTK 3 + WebKitGTK program does to show a page and hear from it:
// the floor that pavix's start-up and message round trips are measured against.
//
//   bare_host PAGE            print the page's first "bench" message, exit 0
//   bare_host PAGE echo       answer message n with window.__benchReply(n);
//                             print the message that begins with "done", exit 0
//   bare_host PAGE echo FILE  the same, answering message n with
//                             window.__benchReply(n,'<FILE's text>')
//
// PAGE is a URL (anything with "://") or a file path. Pages post with
// window.webkit.messageHandlers.bench.postMessage(text).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree>;

struct Bench {
  WebKitWebView* view = nullptr;
  bool echo = false;
  std::string payload;  // echo with a FILE: its text
  bool finished = false;
  unsigned long messages = 0;
  int exit_code = 1;  // stays 1 when the window closes before the answer
};

void finish(Bench& bench, const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
  bench.finished = true;
  bench.exit_code = 0;
  gtk_main_quit();
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Bench& bench = *static_cast<Bench*>(data);
  if (bench.finished) return;
  GChars text(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
  const char* message = text ? text.get() : "";
  if (!bench.echo || g_str_has_prefix(message, "done")) {
    finish(bench, message);
    return;
  }
  // Every reply differs, as a tool's replies do (each names its call), so
  // the engine cannot reuse what it made of the last one.
  std::string reply = "window.__benchReply(" + std::to_string(++bench.messages);
  if (!bench.payload.empty()) {
    reply.reserve(reply.size() + bench.payload.size() + 4);
    reply += ",'";
    reply += bench.payload;
    reply += '\'';
  }
  reply += ')';
  webkit_web_view_evaluate_javascript(bench.view, reply.data(),
                                      static_cast<gssize>(reply.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void on_destroy(GtkWidget*, gpointer data) {
  if (!static_cast<Bench*>(data)->finished) gtk_main_quit();
}

// A URL as given, or the file URI of a path.
GChars page_uri(const char* arg) {
  if (std::strstr(arg, "://")) return GChars(g_strdup(arg));
  GChars absolute(g_canonicalize_filename(arg, nullptr));
  return GChars(g_filename_to_uri(absolute.get(), nullptr, nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PAGE [echo [FILE]]\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  const GChars uri = page_uri(argv[1]);
  if (!uri) {
    std::fprintf(stderr, "bare_host: cannot make a URI of %s\n", argv[1]);
    return 2;
  }

  Bench bench;
  bench.echo = argc > 2 && std::strcmp(argv[2], "echo") == 0;
  if (bench.echo && argc > 3) {
    std::ifstream file(argv[3], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "bare_host: cannot read %s\n", argv[3]);
      return 2;
    }
    bench.payload.assign(std::istreambuf_iterator<char>(file), {});
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before registering, so no message can slip through.
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), &bench);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  bench.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);  // the view holds its own reference

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare_host");
  // The size pavix gives its window by default, so both draw the same area.
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bench.view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &bench);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(bench.view, uri.get());

  gtk_main();
  return bench.exit_code;
}
