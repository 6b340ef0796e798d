#pragma once

// The user interface carried inside the executable: request path -> Brotli-compressed bytes.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace skarrow::platform {

struct EmbeddedAsset {
  const char* path;  // absolute request path, e.g. "/index.html"
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t size;  // once decompressed
};

// The table generated from the interface's build output.
std::span<const EmbeddedAsset> embedded_assets();

const EmbeddedAsset* find_asset(std::string_view path);
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);
// The media type served for a path, by its extension.
std::string content_type_for(std::string_view path);

}  // namespace skarrow::platform
