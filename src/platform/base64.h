#pragma once

#include <string>
#include <string_view>

namespace skarrow::platform {

// Standard Base64 (RFC 4648, with padding) of any bytes.
std::string base64_encode(std::string_view bytes);

}  // namespace skarrow::platform
