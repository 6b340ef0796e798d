#pragma once

#include <cstddef>
#include <cstdint>

namespace skarrow::platform {

// Fills `out` from the operating system's cryptographically secure source.
void secure_random_bytes(std::uint8_t* out, std::size_t size);

}  // namespace skarrow::platform
