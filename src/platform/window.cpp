/*
 * Shows the game's page in a GTK window around a WebKit view and carries commands between that
 * page and the shell. A call from the page arrives in on_message, goes to the command handler, and
 * its answer returns through deliver_reply on the main context. Pages come from embedded assets
 * over a custom URI scheme, or from the development server when one is set. The signal handlers
 * share one Impl, whose window and view turn null once the window is destroyed, so the methods
 * check them first. create() leaves the window hidden; show() loads the page and reveals it.
 */
#include "platform/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/assets.h"

namespace skarrow::platform {

// Leaves early when the message channel is absent or the bridge already exists, since defining a
// non-configurable property a second time would throw. A failed command reaches the page as a
// rejected promise holding a plain string.
const char* const kBridgeScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.skarrow;
  if (!channel || window.__SKARROW__) return;
  // Results cross as JSON text: a structured reply would lose the members' order.
  const invoke = (command) =>
    channel.postMessage(String(command)).then(
      (text) => JSON.parse(text),
      (failure) => {
        throw failure instanceof Error ? failure.message : String(failure);
      },
    );
  Object.defineProperty(window, '__SKARROW__', {
    value: Object.freeze({ invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();)JS";

// GLib signal handlers hold this object's address as raw data, so it must not move; MainWindow
// keeps it on the heap behind a unique_ptr.
struct MainWindow::Impl {
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  CommandHandler handler;
  std::function<void()> destroyed;
  std::function<void(PageEnd)> page_ended;
};

namespace {

// Must match the handler name that kBridgeScript looks up and the detail after "::" in the signal
// name connected in create(). Changing one alone would cut the page off from the shell.
constexpr const char* kChannel = "skarrow";

// WebKit reports 4 processors on every machine with fewer than 8, against fingerprinting. The
// game starts one proof-of-work search per reported processor, and on 2 cores 4 memory-bound
// searches finish fewer hashes than 2; the window is the player's own, so it tells the truth.
std::string processor_count_script(unsigned processors) {
  return "Object.defineProperty(Navigator.prototype, 'hardwareConcurrency', {"
         " get() { return " +
         std::to_string(processors) + "; }, configurable: true, enumerable: true });";
}

// With no DRI render node (a virtual machine, or no GPU driver) "hardware" acceleration is
// Mesa's software rasteriser, and there the page process aborts within seconds of the seafloor's
// drawing loop (in the accelerated 2D canvas, and in the compositor's thread): such a machine is
// better served by WebKit's own software rendering.
bool has_render_node() {
  // With the error code, a missing /dev/dri gives an empty loop and the answer false instead of an
  // exception. An entry such as "renderD128" counts, while "card0" does not.
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", failed))
    if (entry.path().filename().native().starts_with("renderD")) return true;
  return false;
}

// Once off, acceleration stays off for the window's life: the view's defaults stand otherwise.
void apply_acceleration(WebKitWebView* view, bool hardware_acceleration) {
  // Probed once per process, so a device that appears later goes unnoticed.
  static const bool gpu = has_render_node();
  if (hardware_acceleration && gpu) return;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* impl = static_cast<MainWindow::Impl*>(data);
  // An end the shell asked for is not trouble.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !impl->page_ended) return;
  // Anything but the memory limit is reported as a crash.
  impl->page_ended(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageEnd::out_of_memory
                                                                      : PageEnd::crashed);
}

// The processors this process may run on: its CPU affinity (a container's or taskset's limit),
// which the machine's count of online processors overstates.
unsigned usable_processors() {
  // Counts the bits in the affinity mask: a process bound to processors 0 and 2 of an 8-processor
  // machine gets 2. If the mask can't be read, for instance because the kernel's is larger than
  // cpu_set_t, GLib's count stands in.
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) > 0)
    return static_cast<unsigned>(CPU_COUNT(&usable));
  return g_get_num_processors();
}

// Carries one command from on_message to deliver_reply, which frees it. It owns a reference to the
// reply and to the script context, because the answer may come long after the signal handler has
// returned. `result` stays empty until then.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::optional<Result<std::string>> result;
};

// Consumes `data`: both references are dropped and the object deleted, so a command handler must
// call its answer exactly once. Without an answer the page's promise would stay pending. Returning
// G_SOURCE_REMOVE keeps the main context from calling again with the deleted object.
gboolean deliver_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  const Result<std::string>& result = *pending->result;
  if (result) {
    JSCValue* value = jsc_value_new_string(pending->context, result.value().c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending->reply, result.error().c_str());
  }
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
  return G_SOURCE_REMOVE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* impl = static_cast<MainWindow::Impl*>(data);
  auto* pending =
      new PendingReply{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), std::nullopt};
  // The text is a fresh allocation owned by this function, so it is copied into a std::string and
  // released with g_free.
  gchar* text = jsc_value_to_string(value);
  std::string command = text ? text : "";
  g_free(text);
  auto answer = [pending](Result<std::string> result) {
    pending->result.emplace(std::move(result));
    // Replies go back on the main context, whichever worker finished the command.
    g_main_context_invoke(nullptr, deliver_reply, pending);
  };
  // Until set_command_handler() has supplied a handler, commands are refused at once. When the
  // answer is given on the thread that owns the main context, deliver_reply runs inside this very
  // call, so `pending` must not be used afterwards.
  if (impl->handler)
    impl->handler(std::move(command), std::move(answer));
  else
    answer(Error{"The Skarrow is still starting"});
  // TRUE tells WebKit that the reply is taken care of, even if it is sent later.
  return TRUE;
}

void respond(WebKitURISchemeRequest* request, guint status, const std::string& type,
             std::string body) {
  const gsize size = body.size();
  // WebKit may read the stream after this function has returned and `body` is gone, so the bytes
  // are copied into memory that GBytes owns. For an empty body g_memdup2 gives null, which is
  // accepted with size 0.
  GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // fetch() only sees the type when it is among the headers as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of the headers, which is why they are not released below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A missing or empty path is treated as "/", which becomes "/index.html" before the lookup, so the
// content type is also chosen from the rewritten name. An unknown path answers 404, and an asset
// that can't be decompressed answers 500.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const gchar* raw = webkit_uri_scheme_request_get_path(request);
  std::string path = raw && *raw ? raw : "/";
  if (path == "/") path = "/index.html";
  const EmbeddedAsset* asset = find_asset(path);
  if (!asset) return respond(request, 404, "text/plain; charset=utf-8", "Not found");
  auto body = decompress_asset(*asset);
  if (!body) return respond(request, 500, "text/plain; charset=utf-8", "Damaged asset");
  respond(request, 200, content_type_for(path), std::move(*body));
}

bool allowed_uri(const MainWindow::Impl& impl, const char* uri) {
  if (!uri) return false;
  const std::string_view u(uri);
  // about:blank is the base address that show_message() loads with. The added slash matters:
  // without it, a longer host name that merely begins with the asset origin would match too.
  if (u == "about:blank" || u.starts_with(std::string(kAssetOrigin) + "/")) return true;
  // Every string starts with the empty string, so without the first test an unset development
  // server would let every address through.
  return !impl.options.dev_server_url.empty() && u.starts_with(impl.options.dev_server_url);
}

// The bridge lives in whatever the top frame shows, so the view stays on the game's page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<MainWindow::Impl*>(data);
  // Requests for a new window are dropped whatever their target. TRUE marks the decision as made
  // here, while FALSE further down leaves it to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* target = webkit_navigation_action_get_request(action);
  if (!allowed_uri(*impl, webkit_uri_request_get_uri(target))) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Emitted when the page calls window.close(). Destroying the window leads on to on_window_destroy.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* impl = static_cast<MainWindow::Impl*>(data);
  if (impl->window) gtk_widget_destroy(impl->window);
}

// The pointers are cleared before the callback runs, so a callback that uses the MainWindow finds
// nothing left to act on. The exchange empties `destroyed` first, so the callback runs at most
// once.
void on_window_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<MainWindow::Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
  if (auto callback = std::exchange(impl->destroyed, nullptr)) callback();
}

// Automation drives the window's existing view instead of opening another; create() has marked
// that view as controlled by automation.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<MainWindow::Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const ApplicationInfo& application = static_cast<MainWindow::Impl*>(data)->options.application;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, application.name);
  webkit_application_info_set_version(info, application.version_major, application.version_minor,
                                      application.version_patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

// The first call sets up WebKit's default context and settles whether automation is allowed. Later
// calls return the same context and ignore both arguments.
WebKitWebContext* shared_context(bool automation, gpointer impl) {
  static WebKitWebContext* context = nullptr;
  if (context) return context;
  context = webkit_web_context_get_default();
  // WebKit requires this choice before the first web process starts, so it comes ahead of any
  // view.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, kAssetScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // These two registrations let pages of the custom scheme count as a secure context and let
  // fetch() send CORS requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), impl);
  }
  return context;
}

}  // namespace

MainWindow::MainWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Disconnecting first keeps on_window_destroy from running, so the owner's on_destroyed callback
// is not called when the owner itself releases the window. If the window is already gone, nothing
// is left to do.
MainWindow::~MainWindow() {
  if (impl_->window) {
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    gtk_widget_destroy(impl_->window);
  }
}

Result<std::unique_ptr<MainWindow>> MainWindow::create(const WindowOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // Stays valid when `impl` is moved into the MainWindow at the end, because only the owning
  // pointer moves.
  Impl* self = impl.get();

  WebKitWebContext* context = shared_context(options.automation, self);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel,
                                                                              nullptr)) {
    g_object_unref(content);
    return Error{"the command bridge could not be registered"};
  }
  g_signal_connect(content, "script-message-with-reply-received::skarrow", G_CALLBACK(on_message),
                   self);
  // Injected at document start, so the bridge exists before the page's own scripts run.
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  WebKitUserScript* processors = webkit_user_script_new(
      processor_count_script(usable_processors()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, processors);
  webkit_user_script_unref(processors);

  // The context and the content manager can be set only at construction, hence g_object_new. The
  // view keeps its own reference to the manager, so the local one is dropped right after.
  self->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  apply_acceleration(self->view, options.hardware_acceleration);
  g_signal_connect(self->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   self);
  g_signal_connect(self->view, "close", G_CALLBACK(on_view_close), self);
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(on_decide_policy), self);

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(self->window), options.config.label);
  gtk_window_set_title(GTK_WINDOW(self->window), options.config.title);
  gtk_window_set_default_size(GTK_WINDOW(self->window), options.config.width,
                              options.config.height);
  // The minimum applies to the inner (content) size.
  gtk_widget_set_size_request(GTK_WIDGET(self->view), options.config.min_width,
                              options.config.min_height);
  // The container takes over the view's floating reference, so destroying the window releases the
  // view as well.
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  g_signal_connect(self->window, "destroy", G_CALLBACK(on_window_destroy), self);
  return std::unique_ptr<MainWindow>(new MainWindow(std::move(impl)));
}

void MainWindow::set_command_handler(CommandHandler handler) {
  impl_->handler = std::move(handler);
}

void MainWindow::on_destroyed(std::function<void()> callback) {
  impl_->destroyed = std::move(callback);
}

void MainWindow::on_page_ended(std::function<void(PageEnd)> callback) {
  impl_->page_ended = std::move(callback);
}

// Loads the page with the stored acceleration choice before revealing the window; every further
// call loads it again.
void MainWindow::show() {
  if (!impl_->window) return;
  reload(impl_->options.hardware_acceleration);
  gtk_widget_show_all(impl_->window);
}

void MainWindow::reload(bool hardware_acceleration) {
  if (!impl_->view) return;
  // Remembered so that a later show() applies the same choice.
  impl_->options.hardware_acceleration = hardware_acceleration;
  apply_acceleration(impl_->view, hardware_acceleration);
  // A development server's address replaces the whole page address, and config.page is then not
  // used.
  const std::string page = impl_->options.dev_server_url.empty()
                               ? std::string(kAssetOrigin) + "/" + impl_->options.config.page
                               : impl_->options.dev_server_url;
  webkit_web_view_load_uri(impl_->view, page.c_str());
}

void MainWindow::show_message(const std::string& html) {
  if (impl_->view) webkit_web_view_load_html(impl_->view, html.c_str(), "about:blank");
}

// Asks GTK to close the window as if its close button had been clicked. The destruction follows
// from the event loop, so the window still exists when this returns.
void MainWindow::close() {
  if (impl_->window) gtk_window_close(GTK_WINDOW(impl_->window));
}

}  // namespace skarrow::platform
