/* Native Argon2id reference for the proof-of-work benchmark: Debian's
 * libargon2 on one thread, over the same 90-byte input and 8-byte salt that
 * the action search hashes.
 *
 *   pow_native rate <memory_kib> <passes> <lanes> <seconds>   hashes per second, one thread per lane
 *   pow_native split <memory_kib> <passes> <lanes> <seconds> <searchers>
 *       hashes per second of `searchers` independent searches side by side, each on one
 *       thread (all lanes computed in turn) and on its share of the nonces (k, k + n, ...),
 *       as the game's workers split one search: the machine's limit for one action
 *   pow_native hash <memory_kib> <passes> <lanes> <input_hex> <salt_hex>   one raw tag
 */
#include <pthread.h>
#include <argon2.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

struct searcher {
  uint32_t m, t, p, k, n;
  double seconds;
  unsigned long count;
  int failed;
};

/* One independent search on one thread: argon2_ctx with a single thread hashes every lane in turn. */
static void *search(void *arg) {
  struct searcher *s = arg;
  uint8_t input[90] = {0}, salt[8] = {1, 2, 3, 4, 5, 6, 7, 8}, tag[32];
  double start = now_seconds();
  for (uint64_t nonce = s->k; now_seconds() - start < s->seconds; nonce += s->n) {
    for (int i = 0; i < 8; i++) input[82 + i] = (uint8_t)(nonce >> (56 - 8 * i));
    argon2_context ctx = {0};
    ctx.out = tag;
    ctx.outlen = sizeof tag;
    ctx.pwd = input;
    ctx.pwdlen = sizeof input;
    ctx.salt = salt;
    ctx.saltlen = sizeof salt;
    ctx.t_cost = s->t;
    ctx.m_cost = s->m;
    ctx.lanes = s->p;
    ctx.threads = 1;
    ctx.version = ARGON2_VERSION_13;
    if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) {
      s->failed = 1;
      break;
    }
    s->count++;
  }
  return NULL;
}

static int split_rate(uint32_t m, uint32_t t, uint32_t p, double seconds, uint32_t n) {
  if (n < 1 || n > 64) return 2;
  pthread_t threads[64];
  struct searcher searchers[64];
  double start = now_seconds();
  for (uint32_t k = 0; k < n; k++) {
    searchers[k] = (struct searcher){m, t, p, k, n, seconds, 0, 0};
    if (pthread_create(&threads[k], NULL, search, &searchers[k]) != 0) return 1;
  }
  unsigned long total = 0;
  int failed = 0;
  for (uint32_t k = 0; k < n; k++) {
    pthread_join(threads[k], NULL);
    total += searchers[k].count;
    failed |= searchers[k].failed;
  }
  if (failed) return 1;
  printf("%.2f\n", (double)total / (now_seconds() - start));
  return 0;
}

static size_t from_hex(const char *hex, uint8_t *out, size_t cap) {
  size_t n = strlen(hex) / 2;
  if (n > cap) n = cap;
  for (size_t i = 0; i < n; i++) {
    unsigned v;
    if (sscanf(hex + 2 * i, "%2x", &v) != 1) return 0;
    out[i] = (uint8_t)v;
  }
  return n;
}

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: pow_native rate|hash <memory_kib> <passes> <lanes> ...\n");
    return 2;
  }
  uint32_t m = (uint32_t)strtoul(argv[2], NULL, 10);
  uint32_t t = (uint32_t)strtoul(argv[3], NULL, 10);
  uint32_t p = (uint32_t)strtoul(argv[4], NULL, 10);
  uint8_t tag[32];
  if (strcmp(argv[1], "hash") == 0 && argc >= 7) {
    uint8_t input[256], salt[64];
    size_t in_len = from_hex(argv[5], input, sizeof input);
    size_t salt_len = from_hex(argv[6], salt, sizeof salt);
    int rc = argon2id_hash_raw(t, m, p, input, in_len, salt, salt_len, tag, sizeof tag);
    if (rc != ARGON2_OK) {
      fprintf(stderr, "%s\n", argon2_error_message(rc));
      return 1;
    }
    for (size_t i = 0; i < sizeof tag; i++) printf("%02x", tag[i]);
    printf("\n");
    return 0;
  }
  double seconds = atof(argv[5]);
  if (strcmp(argv[1], "split") == 0 && argc >= 7)
    return split_rate(m, t, p, seconds, (uint32_t)strtoul(argv[6], NULL, 10));
  uint8_t input[90] = {0}, salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned long count = 0;
  double start = now_seconds(), elapsed = 0;
  while (elapsed < seconds) {
    input[88] = (uint8_t)(count >> 8);
    input[89] = (uint8_t)count;
    if (argon2id_hash_raw(t, m, p, input, sizeof input, salt, sizeof salt, tag, sizeof tag) != ARGON2_OK) return 1;
    count++;
    elapsed = now_seconds() - start;
  }
  printf("%.2f\n", (double)count / elapsed);
  return 0;
}
