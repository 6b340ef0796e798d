/*
 * Wraps GLib's Base64 encoder, copying its allocated text into a std::string and freeing the
 * original.
 */
#include "platform/base64.h"

#include <glib.h>

namespace skarrow::platform {

std::string base64_encode(std::string_view bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

}  // namespace skarrow::platform
