/*
 * Hands whole files to and from GLib and turns its outcomes into optionals and Status values, so
 * GLib's buffers and error objects are freed here.
 */
#include "platform/files.h"

#include <glib.h>

#include <cerrno>
#include <cstring>

namespace skarrow::platform {

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) return std::nullopt;
  // The explicit length keeps any NUL bytes in the file.
  std::string bytes(contents, length);
  g_free(contents);
  return bytes;
}

Status write_whole_file(const std::filesystem::path& file, std::string_view bytes) {
  GError* error = nullptr;
  if (!g_file_set_contents(file.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), &error)) {
    Error failed{error->message};
    g_error_free(error);
    return failed;
  }
  return Ok();
}

Status create_private_folders(const std::filesystem::path& folder) {
  // A folder that already exists counts as success and keeps its mode.
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return Error{std::strerror(errno)};
  return Ok();
}

}  // namespace skarrow::platform
