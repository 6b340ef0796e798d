/*
 * Fills buffers through libsodium; sodium_init() may be repeated, and its failure aborts the
 * program.
 */
#include "platform/secure_random.h"

#include <sodium.h>

#include <cstdlib>

namespace skarrow::platform {

void secure_random_bytes(std::uint8_t* out, std::size_t size) {
  if (sodium_init() < 0) std::abort();
  randombytes_buf(out, size);
}

}  // namespace skarrow::platform
