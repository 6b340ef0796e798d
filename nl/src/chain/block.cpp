/*
 * Turns blocks, their items and checkpoints into JSON and back, and builds the bytes that block
 * keys sign. Item JSON feeds the body hash, the body hash goes into the fixed binary header, and
 * the header is what gets hashed and signed, so a change to any item's text changes the block's
 * hash. Reading runs the other way and throws on malformed input, but checks no signature: callers
 * do that with signature_valid. A block's body hash has to be filled in before it is signed.
 */
#include "chain/block.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "chain/formats.hpp"
#include "chain/item_reader.hpp"
#include "util/json_input.hpp"

namespace nl::block {

namespace {

// Sorted members: the canonical form of a value is its dump.
using Canon = nlohmann::json;

// Both tags are part of the signed bytes, so changing either one makes the signatures already made
// under it fail to verify.
constexpr std::string_view kSignatureTag = "nautiline-skarrow-block-signature";
constexpr std::string_view kKeeperProofTag = "nautiline-skarrow-keeper-proof";

// A tag, 0, the network's name, 0, the genesis hash: what every signature of a block key begins
// with, its tag naming what it signs.
Bytes tagged(std::string_view tag, Network network, const Hash32& genesis_hash) {
  // The zero bytes mark where the tag and the network name end, so two different pairs cannot run
  // together into the same bytes. The genesis hash has a fixed length and needs no separator.
  Bytes out(tag.begin(), tag.end());
  out.push_back(0);
  const std::string_view net = network_name(network);
  out.insert(out.end(), net.begin(), net.end());
  out.push_back(0);
  out.insert(out.end(), genesis_hash.begin(), genesis_hash.end());
  return out;
}

template <std::size_t N>
void put_work(Canon& j, const verify::SignedWork<N>& w) {
  j["pow_nonce"] = w.pow_nonce;
  j["pow_difficulty"] = w.pow_difficulty;
  j["pow_nonce_space"] = to_hex(w.nonce_space);
  j["pow_hash"] = to_hex(w.pow_hash);
  j["signature"] = to_hex(w.signature);
  j["timestamp"] = w.timestamp;
}

// These members are what the body hash covers: renaming, adding or dropping one changes the hash
// of existing blocks.
Canon item_value(const Item& item) {
  Canon j;
  if (const auto* a = std::get_if<verify::ActionSubmission>(&item)) {
    if (a->type == ActionType::kPost) {
      j["type"] = "post";
      j["space_id"] = a->space_id;
      j["title"] = a->title;
    } else {
      j["type"] = "reply";
      j["parent_id"] = a->parent_id;
    }
    j["body"] = a->body;
    j["author_id"] = to_hex(a->author);
    put_work(j, *a);
  } else {
    const auto& c = std::get<verify::ClaimSubmission>(item);
    j["type"] = "claim";
    j["offer_id"] = to_hex(c.offer_id);
    j["claimant_pubkey"] = to_hex(c.claimant);
    // Left out when absent rather than written as null, so an absent text and an empty one
    // serialise, and hash, differently.
    if (c.application_text) j["application_text"] = *c.application_text;
    put_work(j, c);
  }
  return j;
}

Item read_item(const Canon& j) {
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
    throw std::runtime_error("a block item has no type");
  }
  const std::string type = j["type"].get<std::string>();
  // The item readers take the other JSON type, so the value goes through text to reach them.
  const Json params = Json::parse(j.dump());
  try {
    if (type == "post") return items::read_action(params, ActionType::kPost);
    if (type == "reply") return items::read_action(params, ActionType::kReply);
    if (type == "claim") return items::read_claim(params);
  } catch (const fields::FieldError& e) {
    // Field errors become runtime_error here, with the reader's message kept.
    throw std::runtime_error("a block item is malformed: " + std::string(e.what()));
  }
  throw std::runtime_error("a block item has an unknown type");
}

// Array order is item order, so the same items in another order hash differently. An empty list
// gives "[]", and its hash is that of those two characters.
std::string body_text(const std::vector<Item>& items) {
  Canon arr = Canon::array();
  for (const Item& item : items) arr.push_back(item_value(item));
  return arr.dump();
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_field(const Canon& j, const char* name) {
  if (!j.contains(name) || !j[name].is_string()) {
    throw std::runtime_error(std::string("a block has no '") + name + "'");
  }
  auto v = fixed_from_hex<N>(j[name].get<std::string>());
  if (!v) throw std::runtime_error(std::string("a block's '") + name + "' is malformed");
  return *v;
}

// A fraction or a form such as 1.0 is refused. An integer above 2^63-1 is held as unsigned and
// comes out negative here, which the range check in read_signed_members then rejects.
std::int64_t int_field(const Canon& j, const char* name) {
  if (!j.contains(name) || !j[name].is_number_integer()) {
    throw std::runtime_error(std::string("a block has no integer '") + name + "'");
  }
  return j[name].get<std::int64_t>();
}

}  // namespace

// Offsets: height 0, prev 8, time 40, body hash 48, keeper 80, for 112 bytes in all. Integers are
// big-endian, and the signature is not part of it.
std::array<std::uint8_t, kHeaderSize> Block::header() const {
  std::array<std::uint8_t, kHeaderSize> out{};
  std::uint8_t* p = out.data();
  put_u64_be(p, static_cast<std::uint64_t>(height));
  p += 8;
  std::copy(prev.begin(), prev.end(), p);
  p += 32;
  put_u64_be(p, static_cast<std::uint64_t>(time_ms));
  p += 8;
  std::copy(body_hash.begin(), body_hash.end(), p);
  p += 32;
  std::copy(keeper.begin(), keeper.end(), p);
  return out;
}

// Covers the items only through body_hash, and leaves the signature out.
Hash32 Block::hash() const {
  return crypto::sha256(header());
}

std::string item_json(const Item& item) {
  return item_value(item).dump();
}

Item item_from_json(std::string_view text) {
  return read_item(json_input::parse_or_throw<Canon>(text, "a block item"));
}

Hash32 body_hash(const std::vector<Item>& items) {
  return crypto::sha256(as_bytes(body_text(items)));
}

// An action is identified by its challenge and nonce, a claim by the hash of its claim message.
std::string item_id(const Item& item) {
  if (const auto* a = std::get_if<verify::ActionSubmission>(&item)) {
    return formats::content_id_for(a->challenge(), a->pow_nonce);
  }
  const auto& c = std::get<verify::ClaimSubmission>(item);
  return to_hex(
      crypto::sha256(formats::claim_message(c.offer_id, c.claimant, c.timestamp, c.pow_hash)));
}

Bytes signing_preimage(const Block& b, Network network, const Hash32& genesis_hash) {
  Bytes out = tagged(kSignatureTag, network, genesis_hash);
  const auto h = b.header();
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

void sign(Block& b, const crypto::KeyPair& key, Network network, const Hash32& genesis_hash) {
  // The keeper is part of the header, so it must be set before the preimage is built; otherwise
  // the signature would cover the old key.
  b.keeper = key.public_key();
  b.signature = key.sign(signing_preimage(b, network, genesis_hash));
}

// Relies on the stored body_hash and does not rehash the items, so it works on a checkpoint, which
// has none.
bool signature_valid(const Block& b, Network network, const Hash32& genesis_hash) {
  return crypto::verify(b.keeper, signing_preimage(b, network, genesis_hash), b.signature);
}

Bytes keeper_proof_preimage(const Challenge& challenge, Network network,
                            const Hash32& genesis_hash) {
  Bytes out = tagged(kKeeperProofTag, network, genesis_hash);
  out.insert(out.end(), challenge.begin(), challenge.end());
  return out;
}

crypto::Signature prove_keeper(const crypto::KeyPair& key, const Challenge& challenge,
                               Network network, const Hash32& genesis_hash) {
  return key.sign(keeper_proof_preimage(challenge, network, genesis_hash));
}

// A proof holds only for the same challenge, network and genesis hash it was made with.
bool keeper_proof_valid(const crypto::PublicKey& keeper, const crypto::Signature& proof,
                        const Challenge& challenge, Network network, const Hash32& genesis_hash) {
  return crypto::verify(keeper, keeper_proof_preimage(challenge, network, genesis_hash), proof);
}

namespace {

// The members a block and its checkpoint share: what the keeper signed, and the signature.
Canon signed_members(const Block& b) {
  Canon j;
  j["height"] = b.height;
  j["prev"] = to_hex(b.prev);
  j["time"] = b.time_ms;
  j["keeper"] = to_hex(b.keeper);
  j["signature"] = to_hex(b.signature);
  return j;
}

// Reads them back; `what` names the text in errors ("block", "checkpoint").
void read_signed_members(const Canon& j, Block& b, const std::string& what) {
  b.height = int_field(j, "height");
  b.prev = hex_field<32>(j, "prev");
  b.time_ms = int_field(j, "time");
  b.keeper = hex_field<32>(j, "keeper");
  b.signature = hex_field<64>(j, "signature");
  // Heights start at 1; a time of 0 is accepted.
  if (b.height < 1 || b.time_ms < 0)
    throw std::runtime_error("a " + what + "'s height or time is out of range");
}

}  // namespace

std::string to_json(const Block& b) {
  // Written by hand around the canonical body so that the stored text hashes as it reads.
  std::string text = signed_members(b).dump();
  // Drops the closing brace so that the items can follow as the last member:
  // {"height":1,...,"time":5} becomes {"height":1,...,"time":5,"items":[]}.
  text.pop_back();
  return text + ",\"items\":" + body_text(b.items) + "}";
}

Block from_json(std::string_view text) {
  // Checked before parsing, so oversized text costs no parse; exactly 1048576 bytes still passes.
  if (text.size() > kMaxBlockBytes) throw std::runtime_error("a block is over 1 MiB");
  const Canon j = json_input::parse_or_throw<Canon>(text, "a block");
  if (!j.is_object()) throw std::runtime_error("a block is not a JSON object");
  Block b;
  read_signed_members(j, b, "block");
  if (!j.contains("items") || !j["items"].is_array()) {
    throw std::runtime_error("a block has no item list");
  }
  for (const auto& item : j["items"]) b.items.push_back(read_item(item));
  // Computed from the items as read, not taken from the text. Altered items therefore give another
  // header, and the signature no longer matches.
  b.body_hash = body_hash(b.items);
  return b;
}

std::string checkpoint_json(const Block& b) {
  Canon j = signed_members(b);
  j["body"] = to_hex(b.body_hash);
  return j.dump();
}

Block checkpoint_from_json(std::string_view text) {
  if (text.size() > kMaxCheckpointBytes) throw std::runtime_error("a checkpoint is too long");
  const Canon j = json_input::parse_or_throw<Canon>(text, "a checkpoint");
  if (!j.is_object()) throw std::runtime_error("a checkpoint is not a JSON object");
  Block b;
  read_signed_members(j, b, "checkpoint");
  // Taken from the text because there are no items to hash; recomputing it would give the hash of
  // an empty list.
  b.body_hash = hex_field<32>(j, "body");
  return b;
}

Block make(std::int64_t height, const Hash32& prev, std::int64_t time_ms, std::vector<Item> items) {
  Block b;
  b.height = height;
  b.prev = prev;
  b.time_ms = time_ms;
  b.items = std::move(items);
  // Hashes b.items, since the parameter has been moved from. Keeper and signature stay zero until
  // sign fills them.
  b.body_hash = body_hash(b.items);
  return b;
}

}  // namespace nl::block
