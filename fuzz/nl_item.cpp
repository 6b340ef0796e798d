// One item's JSON, as a peer relays it, through block::item_from_json; an item that reads
// writes back to a form that reads the same and has the same identifier.
#include <cstdint>
#include <string>
#include <string_view>

#include "chain/block.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return fuzz::init();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nl::block::Item item;
  try {
    item = nl::block::item_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  const std::string text = nl::block::item_json(item);
  const nl::block::Item again = nl::block::item_from_json(text);
  if (nl::block::item_json(again) != text || nl::block::item_id(again) != nl::block::item_id(item))
    std::abort();
  return 0;
}
