#pragma once

// The game window: a GTK window holding a WebKitGTK web view that is served from the embedded
// asset table under the page's content security policy, with the command bridge in the page.

#include <functional>
#include <memory>
#include <string>

#include "result.h"

namespace skarrow::platform {

inline constexpr const char* kAssetScheme = "skarrow";
inline constexpr const char* kAssetOrigin = "skarrow://localhost";
// The policy's directives and sources, in order; connect-src adds our own origin and the
// IPv4 loopback on any port, where the node's RPC listens.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self' skarrow://localhost http://127.0.0.1:*; worker-src 'self' blob:";

// The page's side of the bridge: window.__SKARROW__.invoke(command) -> Promise.
extern const char* const kBridgeScript;

// A command's answer: the JSON text of the value, or the failure message.
using CommandReply = std::function<void(Result<std::string> json)>;
// Called on the main thread; `reply` may be called from any thread, once.
using CommandHandler = std::function<void(std::string command, CommandReply reply)>;

// The window's role, title, first page (a path in the asset table) and sizes in pixels; the
// minimum applies to the content, not the frame.
struct WindowConfig {
  const char* label;
  const char* title;
  const char* page;
  int width;
  int height;
  int min_width;
  int min_height;
};

// What a WebDriver session is told about the program it drives.
struct ApplicationInfo {
  const char* name;
  int version_major;
  int version_minor;
  int version_patch;
};

struct WindowOptions {
  WindowConfig config;
  ApplicationInfo application;
  bool automation = false;            // let WebKitWebDriver drive the window
  std::string dev_server_url;         // empty: the embedded table
  bool hardware_acceleration = true;  // off: the page is composited and drawn in software
};

// Why the page's process ended under the window.
enum class PageEnd { crashed, out_of_memory };

class MainWindow {
 public:
  // Needs an initialised GTK. Builds the window and its view; nothing is shown yet.
  static Result<std::unique_ptr<MainWindow>> create(const WindowOptions& options);
  ~MainWindow();

  void set_command_handler(CommandHandler handler);
  // Fires once, when the window has been destroyed.
  void on_destroyed(std::function<void()> callback);
  // Fires on the main thread each time the page's process ends on its own; the window then
  // shows nothing until it is told to reload or to show a message.
  void on_page_ended(std::function<void(PageEnd)> callback);
  // Loads the page and shows the window.
  void show();
  // Loads the game's page afresh, in a new page process, with acceleration as asked.
  void reload(bool hardware_acceleration);
  // Shows a page of the shell's own text in place of the game.
  void show_message(const std::string& html);
  // Closes the window as the player's close button would.
  void close();

  struct Impl;

 private:
  explicit MainWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace skarrow::platform
