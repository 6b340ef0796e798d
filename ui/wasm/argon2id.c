// Argon2id (RFC 9106, version 0x13) for WebAssembly, freestanding: no libc and
// no allocator, plain 64-bit integer code (which the engines compile to native
// 64-bit arithmetic; 128-bit SIMD builds of the same rounds measured slower in
// WebKit's engine and no faster in V8, see bench/README.md).
//
// Made for proof-of-work searches, which call it thousands of times with public
// inputs: the block memory is grown once to the largest request and reused by
// every later call, and nothing is wiped after a hash.
//
// Contract: the caller writes the password, then the salt right after it, into
// the buffer at argon2id_io(), calls argon2id_hash() with their lengths and reads
// the 32-byte tag at argon2id_tag(). A call returns 0, or one of the negative
// ARGON2ID_* codes below and leaves the tag undefined.

#include <stddef.h>
#include <stdint.h>

enum {
  ARGON2ID_OK = 0,
  ARGON2ID_BAD_PARAMETERS = -1,  // lanes, passes, memory or lengths out of range
  ARGON2ID_OUT_OF_MEMORY = -2,   // the engine refused to grow the memory
};

#define BLOCK_BYTES 1024
#define BLOCK_WORDS 128
#define BLOCK_VECTORS 64
#define SYNC_POINTS 4
#define ADDRESSES_PER_BLOCK 128
#define PREHASH_BYTES 64
#define TAG_BYTES 32
#define IO_BYTES 1024
#define MIN_SALT_BYTES 8
#define MAX_LANES 0xFFFFFF
#define ARGON2_VERSION 0x13
#define ARGON2_TYPE_ID 2
#define WASM_PAGE_BYTES 65536u

// One 1 KiB Argon2 block, held as 128 words of 64 bits. Bytes are turned into words when a lane's
// first blocks are made and back into bytes for the tag; everything between works on whole words.
typedef struct {
  uint64_t v[BLOCK_WORDS];
} block;

// Password and salt share these 1024 bytes, so their combined length is what argon2id_hash()
// limits. Hashing reads the buffer without changing it, so a caller may rewrite just the bytes
// that differ before the next call.
static uint8_t io_buffer[IO_BYTES];
static uint8_t tag_buffer[TAG_BYTES];

// Small copies and fills are written out so that no libc symbol is needed.
__attribute__((no_builtin("memcpy"))) static void copy_bytes(uint8_t* out, const uint8_t* in,
                                                             size_t n) {
  for (size_t i = 0; i < n; i++) out[i] = in[i];
}
__attribute__((no_builtin("memset"))) static void zero_bytes(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; i++) out[i] = 0;
}

// Reads little-endian one byte at a time, so p needs no alignment. Starting at p[7] leaves p[0] in
// the lowest eight bits.
static inline uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
static inline void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static inline void store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
// n must lie in 1..63, because n = 0 would shift by 64, which C leaves undefined. The callers here
// pass 16, 24, 32 and 63.
static inline uint64_t rotr64(uint64_t x, unsigned n) {
  return (x >> n) | (x << (64 - n));
}

// ---- BLAKE2b (RFC 7693), unkeyed, inputs shorter than 2^64 bytes ----

static const uint64_t blake2b_iv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// Message word order for the twelve rounds. The last two rows repeat the first two, which lets the
// round number index the table directly without a modulo.
static const uint8_t blake2b_sigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// Streaming state: init, any number of updates, then one final. A state that has been finalised
// must go through blake2b_init() again before reuse, since final alters the counter, the buffer
// and the chaining words.
typedef struct {
  uint64_t h[8];
  // Message bytes counted so far, excluding those still waiting in buf; final adds the waiting
  // ones.
  uint64_t counter;
  uint8_t buf[128];
  size_t buf_len;
  size_t out_len;
} blake2b_state;

#define B2_G(a, b, c, d, x, y) \
  do {                         \
    a = a + b + (x);           \
    d = rotr64(d ^ a, 32);     \
    c = c + d;                 \
    b = rotr64(b ^ c, 24);     \
    a = a + b + (y);           \
    d = rotr64(d ^ a, 16);     \
    c = c + d;                 \
    b = rotr64(b ^ c, 63);     \
  } while (0)

// Mixes one 128-byte block into h. The counter makes equal blocks at different positions compress
// differently, and inverting v[14] marks the end of the message. The caller must have raised the
// counter to include this block before the call.
static void blake2b_compress(blake2b_state* s, const uint8_t* in, int last) {
  uint64_t m[16], v[16];
  for (int i = 0; i < 16; i++) m[i] = load64(in + 8 * i);
  for (int i = 0; i < 8; i++) {
    v[i] = s->h[i];
    v[i + 8] = blake2b_iv[i];
  }
  v[12] ^= s->counter;
  if (last) v[14] = ~v[14];
  for (int r = 0; r < 12; r++) {
    const uint8_t* z = blake2b_sigma[r];
    B2_G(v[0], v[4], v[8], v[12], m[z[0]], m[z[1]]);
    B2_G(v[1], v[5], v[9], v[13], m[z[2]], m[z[3]]);
    B2_G(v[2], v[6], v[10], v[14], m[z[4]], m[z[5]]);
    B2_G(v[3], v[7], v[11], v[15], m[z[6]], m[z[7]]);
    B2_G(v[0], v[5], v[10], v[15], m[z[8]], m[z[9]]);
    B2_G(v[1], v[6], v[11], v[12], m[z[10]], m[z[11]]);
    B2_G(v[2], v[7], v[8], v[13], m[z[12]], m[z[13]]);
    B2_G(v[3], v[4], v[9], v[14], m[z[14]], m[z[15]]);
  }
  // Folding both halves of the work vector back into the old h makes the step hard to invert; the
  // next block then starts from this value.
  for (int i = 0; i < 8; i++) s->h[i] ^= v[i] ^ v[i + 8];
}

static void blake2b_init(blake2b_state* s, size_t out_len) {
  for (int i = 0; i < 8; i++) s->h[i] = blake2b_iv[i];
  // Parameter word: digest length in the low byte, key length zero, fanout and depth one. Because
  // the length enters here, a 32-byte digest is not a prefix of the 64-byte digest of the same
  // input.
  s->h[0] ^= 0x01010000ULL ^ out_len;
  s->counter = 0;
  s->buf_len = 0;
  s->out_len = out_len;
}

// Buffers input and compresses a full buffer once more bytes arrive. A message of exactly 128
// bytes therefore stays in buf until final, while byte 129 triggers the first compression. A zero
// length changes nothing.
static void blake2b_update(blake2b_state* s, const uint8_t* in, size_t len) {
  while (len > 0) {
    // The last block is kept back: it must be compressed with the final flag.
    if (s->buf_len == sizeof s->buf) {
      s->counter += sizeof s->buf;
      blake2b_compress(s, s->buf, 0);
      s->buf_len = 0;
    }
    size_t take = sizeof s->buf - s->buf_len;
    if (take > len) take = len;
    copy_bytes(s->buf + s->buf_len, in, take);
    s->buf_len += take;
    in += take;
    len -= take;
  }
}

static void blake2b_update32(blake2b_state* s, uint32_t value) {
  uint8_t bytes[4];
  store32(bytes, value);
  blake2b_update(s, bytes, 4);
}

static void blake2b_final(blake2b_state* s, uint8_t* out) {
  // Counts just the real bytes, before the zero padding is added: a 76-byte message ends with a
  // counter of 76, not 128.
  s->counter += s->buf_len;
  zero_bytes(s->buf + s->buf_len, sizeof s->buf - s->buf_len);
  blake2b_compress(s, s->buf, 1);
  // The digest is built at full width and then cut, so out needs room for out_len bytes, not 64.
  uint8_t full[64];
  for (int i = 0; i < 8; i++) store64(full + 8 * i, s->h[i]);
  copy_bytes(out, full, s->out_len);
}

// H' of RFC 9106: BLAKE2b stretched to any output length.
static void blake2b_long(uint8_t* out, uint32_t out_len, const uint8_t* in, size_t in_len) {
  blake2b_state s;
  if (out_len <= 64) {
    blake2b_init(&s, out_len);
    blake2b_update32(&s, out_len);
    blake2b_update(&s, in, in_len);
    blake2b_final(&s, out);
    return;
  }
  uint8_t v[64];
  blake2b_init(&s, 64);
  // The requested output length is hashed ahead of the input, so outputs of different lengths are
  // unrelated.
  blake2b_update32(&s, out_len);
  blake2b_update(&s, in, in_len);
  blake2b_final(&s, v);
  copy_bytes(out, v, 32);
  out += 32;
  uint32_t remaining = out_len - 32;
  // Hands out the first half of each 64-byte digest and hashes the whole digest again for the
  // next. For 1024 bytes, 32 come from the first digest, 29 rounds add 928, and the last digest
  // gives the remaining 64. Stopping at 64 or fewer lets that last digest be used whole.
  while (remaining > 64) {
    blake2b_init(&s, 64);
    blake2b_update(&s, v, 64);
    blake2b_final(&s, v);
    copy_bytes(out, v, 32);
    out += 32;
    remaining -= 32;
  }
  blake2b_init(&s, remaining);
  blake2b_update(&s, v, 64);
  blake2b_final(&s, out);
}

// ---- The compression function G of Argon2 over 1 KiB blocks ----

static inline uint64_t blamka(uint64_t x, uint64_t y) {
  // The casts keep the low 32 bits of both operands, so the product fits in 64 bits. With x = 2^32
  // + 3 and y = 5 the product is 15 and the result 2^32 + 38. This multiplication is what sets the
  // round apart from BLAKE2b's plain addition.
  const uint64_t product = (uint64_t)(uint32_t)x * (uint32_t)y;
  return x + y + 2 * product;
}

#define GB(a, b, c, d)     \
  do {                     \
    a = blamka(a, b);      \
    d = rotr64(d ^ a, 32); \
    c = blamka(c, d);      \
    b = rotr64(b ^ c, 24); \
    a = blamka(a, b);      \
    d = rotr64(d ^ a, 16); \
    c = blamka(c, d);      \
    b = rotr64(b ^ c, 63); \
  } while (0)

#define BLAMKA_ROUND(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15) \
  do {                                                                                     \
    GB(v0, v4, v8, v12);                                                                   \
    GB(v1, v5, v9, v13);                                                                   \
    GB(v2, v6, v10, v14);                                                                  \
    GB(v3, v7, v11, v15);                                                                  \
    GB(v0, v5, v10, v15);                                                                  \
    GB(v1, v6, v11, v12);                                                                  \
    GB(v2, v7, v8, v13);                                                                   \
    GB(v3, v4, v9, v14);                                                                   \
  } while (0)

// Computes next from prev and ref, XORing in the old contents of next when with_xor is set, as
// passes after the first need. Both inputs are read into local arrays before anything is written,
// so next may be the same block as ref.
static void fill_block(const block* prev, const block* ref, block* next, int with_xor) {
  uint64_t state[BLOCK_WORDS], saved[BLOCK_WORDS];
  for (int i = 0; i < BLOCK_WORDS; i++) {
    state[i] = prev->v[i] ^ ref->v[i];
    saved[i] = with_xor ? state[i] ^ next->v[i] : state[i];
  }
  // The block is treated as an 8 by 8 matrix of 16-byte cells. This loop mixes the rows, 16
  // consecutive words at a time.
  uint64_t* z = state;
  for (int i = 0; i < 8; i++) {
    BLAMKA_ROUND(z[16 * i], z[16 * i + 1], z[16 * i + 2], z[16 * i + 3], z[16 * i + 4],
                 z[16 * i + 5], z[16 * i + 6], z[16 * i + 7], z[16 * i + 8], z[16 * i + 9],
                 z[16 * i + 10], z[16 * i + 11], z[16 * i + 12], z[16 * i + 13], z[16 * i + 14],
                 z[16 * i + 15]);
  }
  // Then the columns, taking two adjacent words from each row: i = 1 uses words 2, 3, 18, 19 and
  // so on up to 114, 115. The rows must come first, or the result is no longer Argon2.
  for (int i = 0; i < 8; i++) {
    BLAMKA_ROUND(z[2 * i], z[2 * i + 1], z[2 * i + 16], z[2 * i + 17], z[2 * i + 32], z[2 * i + 33],
                 z[2 * i + 48], z[2 * i + 49], z[2 * i + 64], z[2 * i + 65], z[2 * i + 80],
                 z[2 * i + 81], z[2 * i + 96], z[2 * i + 97], z[2 * i + 112], z[2 * i + 113]);
  }
  for (int i = 0; i < BLOCK_WORDS; i++) next->v[i] = state[i] ^ saved[i];
}

// ---- Memory ----

extern unsigned char __heap_base;
static block* blocks;
static uint32_t blocks_capacity;

// Makes room for `count` blocks after the static data, growing the memory at most once per new
// maximum.
static int reserve_blocks(uint32_t count) {
  if (count <= blocks_capacity) return ARGON2ID_OK;
  // Rounds up to a multiple of 64, for example 1000 to 1024. The start does not depend on count,
  // so a larger request extends the same array instead of moving it.
  const uintptr_t start = ((uintptr_t)&__heap_base + 63) & ~(uintptr_t)63;
  // Done in 64 bits because count * 1024 passes 32 bits from 4194304 blocks on; a wrapped value
  // would slip past the limit check below.
  const uint64_t end = (uint64_t)start + (uint64_t)count * BLOCK_BYTES;
  if (end > 0xFFFFFFFFull) return ARGON2ID_OUT_OF_MEMORY;
  const uint64_t have = (uint64_t)__builtin_wasm_memory_size(0) * WASM_PAGE_BYTES;
  if (end > have) {
    // Rounds up to whole pages: one missing byte asks for 1 page, 65537 missing bytes for 2.
    const uint64_t pages = (end - have + WASM_PAGE_BYTES - 1) / WASM_PAGE_BYTES;
    if (__builtin_wasm_memory_grow(0, (size_t)pages) == (size_t)-1) return ARGON2ID_OUT_OF_MEMORY;
  }
  blocks = (block*)start;
  blocks_capacity = count;
  return ARGON2ID_OK;
}

// ---- Argon2id ----

typedef struct {
  uint32_t passes;
  uint32_t lanes;
  // Blocks really used, after rounding down to whole segments; this can be less than the requested
  // KiB.
  uint32_t memory_blocks;
  uint32_t segment_length;
  uint32_t lane_length;
} instance;

// Which block of the reference lane a new block reads (RFC 9106, section 3.4.1.2).
static uint32_t reference_index(const instance* in, uint32_t pass, uint32_t slice, uint32_t index,
                                uint32_t pseudo_rand, int same_lane) {
  // Number of blocks that may be referenced: finished segments, plus, in the block's own lane,
  // those already written in this segment. The immediately preceding block is left out, as it is
  // already the other input. The area is at least 1, since segments hold two or more blocks and
  // the first one starts at index 2.
  uint32_t area;
  if (pass == 0) {
    if (slice == 0) {
      area = index - 1;
    } else if (same_lane) {
      area = slice * in->segment_length + index - 1;
    } else {
      area = slice * in->segment_length - (index == 0 ? 1 : 0);
    }
  } else if (same_lane) {
    area = in->lane_length - in->segment_length + index - 1;
  } else {
    area = in->lane_length - in->segment_length - (index == 0 ? 1 : 0);
  }
  // Squaring skews the choice towards recent blocks. With an area of 100, a pseudo_rand of 0 gives
  // 99, the newest; 0x80000000 gives 2^30 after squaring, then 99 - 25 = 74; the largest value
  // gives 0.
  uint64_t relative = pseudo_rand;
  relative = (relative * relative) >> 32;
  relative = area - 1 - (((uint64_t)area * relative) >> 32);
  uint32_t start = 0;
  // In later passes the window opens just after the current segment, at the oldest blocks, and
  // wraps round the lane. With segments of 4 and a lane of 16, slice 1 starts at 8, so a relative
  // position of 10 lands on (8 + 10) % 16 = 2.
  if (pass != 0 && slice != SYNC_POINTS - 1) start = (slice + 1) * in->segment_length;
  return (uint32_t)((start + relative) % in->lane_length);
}

// Working blocks for the data-independent addresses, shared by next_addresses() and
// fill_segment(). zero_block must stay all zero, because it is passed as the previous block.
static block zero_block, address_input, address_block;

static void next_addresses(void) {
  // Word 6 is a counter that fill_segment() resets to zero, so the first address block of a
  // segment is made with 1.
  address_input.v[6]++;
  fill_block(&zero_block, &address_input, &address_block, 0);
  fill_block(&zero_block, &address_block, &address_block, 0);
}

// Fills one lane's share of a slice. In the first half of pass 0 the references come from a
// counter-driven generator and so do not depend on the password; from then on they come from the
// previous block's contents.
static void fill_segment(const instance* in, uint32_t pass, uint32_t lane, uint32_t slice) {
  const int independent = pass == 0 && slice < SYNC_POINTS / 2;
  uint32_t first = 0;
  if (independent) {
    for (int i = 0; i < BLOCK_WORDS; i++) address_input.v[i] = 0;
    address_input.v[0] = pass;
    address_input.v[1] = lane;
    address_input.v[2] = slice;
    address_input.v[3] = in->memory_blocks;
    address_input.v[4] = in->passes;
    address_input.v[5] = ARGON2_TYPE_ID;
  }
  if (pass == 0 && slice == 0) {
    first = 2;  // the two first blocks of each lane come from the prehash
    // The loop below starts at 2 here and so misses the refill at i = 0; without this call it
    // would read stale addresses for indices 2 to 127.
    if (independent) next_addresses();
  }
  const uint32_t lane_start = lane * in->lane_length;
  for (uint32_t i = first; i < in->segment_length; i++) {
    const uint32_t column = slice * in->segment_length + i;
    const uint32_t current = lane_start + column;
    // The first block of a lane follows the lane's last one (from the previous pass).
    const uint32_t previous = column == 0 ? lane_start + in->lane_length - 1 : current - 1;
    uint64_t pseudo_rand;
    if (independent) {
      if (i % ADDRESSES_PER_BLOCK == 0) next_addresses();
      pseudo_rand = address_block.v[i % ADDRESSES_PER_BLOCK];
    } else {
      pseudo_rand = blocks[previous].v[0];
    }
    // The high half of the word picks the lane and the low half the block within it.
    uint32_t ref_lane = (uint32_t)((pseudo_rand >> 32) % in->lanes);
    // In the very first slice no other lane has a finished segment, so the reference stays in its
    // own lane.
    if (pass == 0 && slice == 0) ref_lane = lane;
    const uint32_t ref_index =
        reference_index(in, pass, slice, i, (uint32_t)pseudo_rand, ref_lane == lane);
    fill_block(&blocks[previous], &blocks[(size_t)in->lane_length * ref_lane + ref_index],
               &blocks[current], pass != 0);
  }
}

__attribute__((export_name("argon2id_io"))) uint8_t* argon2id_io(void) {
  return io_buffer;
}

__attribute__((export_name("argon2id_tag"))) uint8_t* argon2id_tag(void) {
  return tag_buffer;
}

__attribute__((export_name("argon2id_hash"))) int argon2id_hash(uint32_t passes,
                                                                uint32_t memory_kib, uint32_t lanes,
                                                                uint32_t password_len,
                                                                uint32_t salt_len) {
  // The order of the tests matters: password_len is bounded before it is subtracted, so the
  // subtraction cannot wrap. Likewise lanes is bounded before it is multiplied: 8 * 0xFFFFFF is
  // 134217720, well within 32 bits.
  if (passes < 1 || lanes < 1 || lanes > MAX_LANES || memory_kib < 2 * SYNC_POINTS * lanes ||
      salt_len < MIN_SALT_BYTES || password_len > IO_BYTES || salt_len > IO_BYTES - password_len) {
    return ARGON2ID_BAD_PARAMETERS;
  }
  instance in;
  in.passes = passes;
  in.lanes = lanes;
  // Rounds the memory down to four equal segments per lane: 70 KiB with one lane gives segments of
  // 17 and 68 blocks in use. The minimum of 8 KiB per lane keeps a segment at two blocks or more.
  in.segment_length = memory_kib / (lanes * SYNC_POINTS);
  in.lane_length = in.segment_length * SYNC_POINTS;
  in.memory_blocks = in.lane_length * lanes;
  const int reserved = reserve_blocks(in.memory_blocks);
  if (reserved != ARGON2ID_OK) return reserved;

  // Eight spare bytes follow the digest for the column and lane numbers that set the starting
  // blocks apart.
  uint8_t prehash[PREHASH_BYTES + 8];
  blake2b_state s;
  blake2b_init(&s, PREHASH_BYTES);
  blake2b_update32(&s, lanes);
  blake2b_update32(&s, TAG_BYTES);
  // Takes the memory as requested, not as rounded, so 68 and 70 KiB give different tags though
  // both fill 68 blocks.
  blake2b_update32(&s, memory_kib);
  blake2b_update32(&s, passes);
  blake2b_update32(&s, ARGON2_VERSION);
  blake2b_update32(&s, ARGON2_TYPE_ID);
  // Hashing the length before the bytes fixes where password ends and salt begins; moving a byte
  // from one to the other changes the tag.
  blake2b_update32(&s, password_len);
  blake2b_update(&s, io_buffer, password_len);
  blake2b_update32(&s, salt_len);
  blake2b_update(&s, io_buffer + password_len, salt_len);
  blake2b_update32(&s, 0);  // no secret
  blake2b_update32(&s, 0);  // no associated data
  blake2b_final(&s, prehash);

  // Seeds the first two blocks of the lanes. Pass 0 overwrites the rest before they are read, so
  // what an earlier call left in the memory does not affect the result.
  for (uint32_t lane = 0; lane < lanes; lane++) {
    for (uint32_t column = 0; column < 2; column++) {
      store32(prehash + PREHASH_BYTES, column);
      store32(prehash + PREHASH_BYTES + 4, lane);
      uint8_t bytes[BLOCK_BYTES];
      blake2b_long(bytes, BLOCK_BYTES, prehash, sizeof prehash);
      block* b = &blocks[(size_t)lane * in.lane_length + column];
      for (int i = 0; i < BLOCK_WORDS; i++) b->v[i] = load64(bytes + 8 * i);
    }
  }

  for (uint32_t pass = 0; pass < passes; pass++) {
    // A slice must be finished in all lanes before the next begins, since references into other
    // lanes reach just finished segments. Within a slice the order of the lanes makes no
    // difference.
    for (uint32_t slice = 0; slice < SYNC_POINTS; slice++) {
      for (uint32_t lane = 0; lane < lanes; lane++) fill_segment(&in, pass, lane, slice);
    }
  }

  uint8_t bytes[BLOCK_BYTES];
  // XORs the last blocks of all lanes into one, so the tag depends on every lane, then shrinks
  // those 1024 bytes to 32.
  for (int i = 0; i < BLOCK_WORDS; i++) {
    uint64_t word = 0;
    for (uint32_t lane = 0; lane < lanes; lane++)
      word ^= blocks[(size_t)lane * in.lane_length + in.lane_length - 1].v[i];
    store64(bytes + 8 * i, word);
  }
  blake2b_long(tag_buffer, TAG_BYTES, bytes, BLOCK_BYTES);
  return ARGON2ID_OK;
}
