// argon2-browser's SIMD WebAssembly build of the reference library, as the game
// ran it before it had its own module: kept for the benchmark's comparison only.

import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Argon2idHasher } from "../ui/client/argon2id.ts";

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

async function instantiate(bytes: BufferSource): Promise<Argon2idHasher> {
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
  if (passwordPtr === 0 || saltPtr === 0 || tagPtr === 0)
    throw new Error("Argon2id: out of memory");

  const errorText = (code: number): string => {
    const heap = new Uint8Array(buffer());
    let end = exports.i(code);
    const start = end;
    while (end < heap.length && heap[end] !== 0) end += 1;
    return new TextDecoder().decode(heap.subarray(start, end));
  };

  return {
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

/** argon2-browser's SIMD build in this Node.js process. */
export function loadArgon2Browser(): Promise<Argon2idHasher> {
  const url = new URL(
    "../ui/node_modules/argon2-browser/dist/argon2-simd.wasm",
    import.meta.url,
  );
  const file = readFileSync(fileURLToPath(url));
  return instantiate(
    file.buffer.slice(
      file.byteOffset,
      file.byteOffset + file.byteLength,
    ) as ArrayBuffer,
  );
}
