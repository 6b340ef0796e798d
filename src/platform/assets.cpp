/*
 * Serves the embedded interface files in separate steps: one function finds the table entry for a
 * request path, one unpacks an entry into a fresh string, and one names the media type from the
 * path alone.
 */
#include "platform/assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace skarrow::platform {

const EmbeddedAsset* find_asset(std::string_view path) {
  // The match is exact and case-sensitive, so "/" does not find "/index.html".
  for (const auto& asset : embedded_assets())
    if (path == asset.path) return &asset;
  return nullptr;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the room available and comes back as the bytes written. Data longer than the
  // recorded size fails in the decoder, shorter data fails the comparison.
  size_t decoded = out.size();
  if (BrotliDecoderDecompress(asset.compressed_size, asset.compressed, &decoded,
                              reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.size)
    return std::nullopt;
  return out;
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
  }};
  // Whole suffixes are compared, dot included: "/app.js.map" is JSON by ".map", while "/a.PNG"
  // gets the fallback.
  for (const auto& [ext, type] : kTypes)
    if (path.ends_with(ext)) return std::string(type);
  return "application/octet-stream";
}

}  // namespace skarrow::platform
