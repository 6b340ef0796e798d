// The identity file's bytes through the loader that opens it.
#include <cstdint>
#include <cstring>
#include <fstream>

#include "fuzz_support.hpp"
#include "node/identity_store.hpp"

namespace {

// The loader accepts key parameters up to 1 GiB and 64 passes, by design; inputs asking for more
// than the node's own files use are skipped so that the search keeps its pace.
bool affordable(const std::uint8_t* data, std::size_t size) {
  if (size < 13) return true;
  auto u32 = [&](std::size_t at) {  // big-endian, as the file stores them
    return static_cast<std::uint32_t>(data[at]) << 24 |
           static_cast<std::uint32_t>(data[at + 1]) << 16 |
           static_cast<std::uint32_t>(data[at + 2]) << 8 | static_cast<std::uint32_t>(data[at + 3]);
  };
  return u32(5) <= 4 && u32(9) <= 64 * 1024;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return fuzz::init();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file =
      fuzz::temp_folder("nl-identity-fuzz") / nl::identity::kFileName;
  if (!affordable(data, size)) return 0;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    nl::identity::load(file, "fuzz-password");
  } catch (const nl::identity::LoadError&) {
  }
  return 0;
}
