// The node's `.rpc_addr` and `.cookie` as the shell reads them for the page: any bytes, either
// file missing. A configuration that reads is JSON the page can be given.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "commands.h"
#include "fuzz_support.hpp"
#include "platform/unicode.h"

namespace {

void put(const std::filesystem::path& file, bool present, const std::string& bytes) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  if (present) std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return fuzz::init();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = fuzz::temp_folder("shell-rpc-files-fuzz");
  FuzzedDataProvider input(data, size);
  const bool address_present = input.ConsumeBool();
  const bool cookie_present = input.ConsumeBool();
  const std::string address = input.ConsumeRandomLengthString();
  const std::string cookie = input.ConsumeRemainingBytesAsString();
  put(dir / ".rpc_addr", address_present, address);
  put(dir / ".cookie", cookie_present, cookie);
  const skarrow::Result<skarrow::Json> config = skarrow::read_rpc_config(dir);
  if (config) {
    const std::string text = config.value().dump();  // throws on text that is not UTF-8
    if (!skarrow::platform::is_utf8(text)) std::abort();
  }
  return 0;
}
