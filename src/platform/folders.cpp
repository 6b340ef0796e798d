/*
 * Finds the running executable's folder and the user's configuration folder from /proc, the
 * environment and the password database; it creates nothing and doesn't check that the
 * configuration folder exists.
 */
#include "platform/folders.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace skarrow::platform {

Result<std::filesystem::path> resource_dir() {
  GError* error = nullptr;
  gchar* exe = g_file_read_link("/proc/self/exe", &error);
  if (!exe) {
    Error failure{error->message};
    g_error_free(error);
    return failure;
  }
  std::filesystem::path path(exe);
  g_free(exe);
  if (!path.has_parent_path()) return Error{"the executable has no folder"};
  return path.parent_path();
}

Result<std::filesystem::path> config_dir() {
  // Relative values are invalid by the XDG rules and are ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg);
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else {
    // HOME is unset, empty or relative, so the password database is asked. getpwuid_r() keeps its
    // strings in the buffer, so pw_dir is copied into home before the buffer goes.
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
      home = found->pw_dir;
  }
  if (home.empty()) return Error{"no home folder"};
  // A home of /home/a gives /home/a/.config.
  return std::filesystem::path(home) / ".config";
}

}  // namespace skarrow::platform
