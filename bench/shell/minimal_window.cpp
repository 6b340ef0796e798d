// The yardstick for the shell benchmark: a bare WebKitGTK window that serves the same embedded
// page and answers the same bridge, with nothing else (no supervisor, no policy, defaults only).
// With --automation, WebKitWebDriver may drive it as it drives the shell, so that a benchmark can
// time both programs the same way.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "platform/assets.h"
#include "platform/window.h"

namespace {

using namespace skarrow::platform;

// Runs one GTK window whose page comes from embedded assets through a custom URI scheme, and
// answers each script message with the same fixed text. main wires the scheme, the message handler
// and the bridge script before it loads the page; from then on the GTK main loop calls the
// functions here. The first message prints a monotonic timestamp to stderr, which a launcher can
// compare with its own clock. An unknown path or a failed decompression is served as an empty
// body, so the request is still finished.
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/") path = "/index.html";
  const EmbeddedAsset* asset = find_asset(path);
  auto body = asset ? decompress_asset(*asset) : std::nullopt;
  if (!body) body = std::string();
  const std::string type = content_type_for(path);
  const gsize size = body->size();
  // g_bytes_new copies the data, so the stream does not depend on body, which dies when this
  // function returns.
  GBytes* bytes = g_bytes_new(body->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // The response takes over the headers, which is why they are not released below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  // Signals arrive on the main loop's thread, so a plain static flag is enough to report the first
  // message alone.
  static bool reported = false;
  if (!reported) {
    reported = true;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole nanoseconds on CLOCK_MONOTONIC, which processes on one machine share: 5 s and 250 ns
    // print as 5000000250.
    std::fprintf(stderr, "first-command %lld\n",
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  }
  // The answer is a string holding the four letters null, not the JavaScript value null.
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "null");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// Set in main before the main loop runs, so it is ready when an automation session asks for a
// view.
WebKitWebView* the_view = nullptr;

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) {
  return the_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "skarrow-bare-window");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

// Runs as a main loop source, not inside the signal handler, so calling GTK here is allowed.
gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // Read after gtk_init, which removes the options it handles itself from argv.
  const bool automation = argc > 1 && std::string(argv[1]) == "--automation";
  WebKitWebContext* context = webkit_web_context_get_default();
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  webkit_web_context_register_uri_scheme(context, kAssetScheme, serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name given here has to match the detail after the double colon in the signal below, or
  // on_message is not called.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "skarrow",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::skarrow", G_CALLBACK(on_message),
                   nullptr);
  // Injected at document start so that the bridge exists before the page's own scripts run.
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // These properties can be set only at construction, hence g_object_new with all of them at once.
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  the_view = WEBKIT_WEB_VIEW(view);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, quit, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "skarrow://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
