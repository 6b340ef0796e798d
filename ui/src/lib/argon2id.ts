// Argon2id (RFC 9106, version 0x13) from argon2-browser's WebAssembly builds of
// the reference library, instantiated directly: the package's JavaScript glue
// is not used, so nothing is evaluated as text and the module runs in a module
// worker under a 'wasm-unsafe-eval' policy. The SIMD build is taken where the
// engine compiles it, the plain build otherwise. One instance serves every hash
// of a search: its memory grows once on the first hash and the allocator hands
// the same blocks back afterwards.

export interface Argon2idHasher {
  /** Raw 32-byte tag for one password/salt pair. */
  hash(
    password: Uint8Array,
    salt: Uint8Array,
    iterations: number,
    memoryKib: number,
    lanes: number,
  ): Uint8Array;
  /** Which build is running: 'simd' or 'plain'. */
  readonly build: 'simd' | 'plain';
}

// Export names of the emscripten build (minified by its linker).
interface Argon2Exports {
  c: WebAssembly.Memory;
  d: () => void; // static constructors
  f: (size: number) => number; // malloc
  i: (code: number) => number; // argon2_error_message
  l: (
    tCost: number,
    mCostKib: number,
    lanes: number,
    pwd: number,
    pwdLen: number,
    salt: number,
    saltLen: number,
    hash: number,
    hashLen: number,
    encoded: number,
    encodedLen: number,
    type: number,
    secret: number,
    secretLen: number,
    ad: number,
    adLen: number,
    version: number,
  ) => number; // argon2_hash_ext
  g: (ptr: number) => void; // free
}

const ARGON2_ID = 2;
const ARGON2_VERSION_13 = 0x13;
const TAG_BYTES = 32;
const MAX_HEAP = 2147418112;

// Where the two builds live. Written relative to this file so that the bundler
// emits them as assets and Node.js finds them on disk from the same expression.
const SIMD_WASM = new URL('../../node_modules/argon2-browser/dist/argon2-simd.wasm', import.meta.url);
const PLAIN_WASM = new URL('../../node_modules/argon2-browser/dist/argon2.wasm', import.meta.url);

export async function wasmBytes(url: URL): Promise<ArrayBuffer> {
  if (url.protocol === 'file:') {
    // Node.js: the bytes come straight from the package files.
    const fsModule = 'node:fs/promises';
    const fs = (await import(/* @vite-ignore */ fsModule)) as typeof import('node:fs/promises');
    const file = await fs.readFile(url);
    return file.buffer.slice(file.byteOffset, file.byteOffset + file.byteLength) as ArrayBuffer;
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`Argon2id module unavailable: HTTP ${response.status}`);
  return response.arrayBuffer();
}

/** Instantiates one build from its bytes. */
export async function instantiateArgon2id(
  bytes: BufferSource,
  build: 'simd' | 'plain',
): Promise<Argon2idHasher> {
  // Filled in once the instance exists; the imports only run during a hash.
  const linked: { memory?: WebAssembly.Memory } = {};
  const buffer = (): ArrayBuffer => linked.memory!.buffer;
  const imports = {
    a: {
      // emscripten_memcpy_big
      a: (dest: number, src: number, count: number): void => {
        new Uint8Array(buffer()).copyWithin(dest, src, src + count);
      },
      // emscripten_resize_heap
      b: (requested: number): number => {
        const wanted = requested >>> 0;
        const current = buffer().byteLength;
        if (wanted > MAX_HEAP) return 0;
        try {
          linked.memory!.grow(Math.ceil((wanted - current) / 65536));
          return 1;
        } catch {
          return 0;
        }
      },
    },
  };
  const { instance } = await WebAssembly.instantiate(bytes, imports);
  const exports = instance.exports as unknown as Argon2Exports;
  linked.memory = exports.c;
  exports.d();

  let passwordCapacity = 128;
  let passwordPtr = exports.f(passwordCapacity);
  let saltCapacity = 32;
  let saltPtr = exports.f(saltCapacity);
  const tagPtr = exports.f(TAG_BYTES);
  if (passwordPtr === 0 || saltPtr === 0 || tagPtr === 0) throw new Error('Argon2id: out of memory');

  const errorText = (code: number): string => {
    const heap = new Uint8Array(buffer());
    let end = exports.i(code);
    const start = end;
    while (end < heap.length && heap[end] !== 0) end += 1;
    return new TextDecoder().decode(heap.subarray(start, end));
  };

  return {
    build,
    hash(password, salt, iterations, memoryKib, lanes) {
      if (password.length > passwordCapacity) {
        exports.g(passwordPtr);
        passwordCapacity = password.length;
        passwordPtr = exports.f(passwordCapacity);
      }
      if (salt.length > saltCapacity) {
        exports.g(saltPtr);
        saltCapacity = salt.length;
        saltPtr = exports.f(saltCapacity);
      }
      let heap = new Uint8Array(buffer());
      heap.set(password, passwordPtr);
      heap.set(salt, saltPtr);
      const code = exports.l(
        iterations,
        memoryKib,
        lanes,
        passwordPtr,
        password.length,
        saltPtr,
        salt.length,
        tagPtr,
        TAG_BYTES,
        0,
        0,
        ARGON2_ID,
        0,
        0,
        0,
        0,
        ARGON2_VERSION_13,
      );
      if (code !== 0) throw new Error(`Argon2id: ${errorText(code)}`);
      // The heap may have grown (and its buffer been replaced) during the hash.
      heap = new Uint8Array(buffer());
      return heap.slice(tagPtr, tagPtr + TAG_BYTES);
    },
  };
}

async function loadBuild(url: URL, build: 'simd' | 'plain'): Promise<Argon2idHasher> {
  const bytes = await wasmBytes(url);
  if (!WebAssembly.validate(bytes)) throw new Error(`Argon2id ${build} build not supported here`);
  return instantiateArgon2id(bytes, build);
}

let shared: Promise<Argon2idHasher> | undefined;

/**
 * The realm's Argon2id, loaded once: the SIMD build when this engine runs it,
 * the plain build otherwise.
 */
export function loadArgon2id(): Promise<Argon2idHasher> {
  if (shared === undefined) {
    const attempt = loadBuild(SIMD_WASM, 'simd').catch(() => loadBuild(PLAIN_WASM, 'plain'));
    shared = attempt;
    // A failed load may be tried again by the next search.
    attempt.catch(() => {
      if (shared === attempt) shared = undefined;
    });
  }
  return shared;
}

/** Loads one build explicitly (benchmarks and tests compare the two). */
export function loadArgon2idBuild(build: 'simd' | 'plain'): Promise<Argon2idHasher> {
  return loadBuild(build === 'simd' ? SIMD_WASM : PLAIN_WASM, build);
}
