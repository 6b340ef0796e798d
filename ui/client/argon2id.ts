// Argon2id (RFC 9106, version 0x13, 32-byte tags) from this interface's own
// WebAssembly module (`ui/wasm/argon2id.c`): no JavaScript glue, no imports, so
// it instantiates in a module worker under a 'wasm-unsafe-eval' policy. One
// instance serves every hash of a search: its memory grows on the first hash
// of a given size and is reused, untouched, by every later one.

export interface Argon2idHasher {
  /** Raw 32-byte tag for one password/salt pair. */
  hash(
    password: Uint8Array,
    salt: Uint8Array,
    iterations: number,
    memoryKib: number,
    lanes: number,
  ): Uint8Array;
}

interface Argon2idExports {
  memory: WebAssembly.Memory;
  argon2id_io: () => number;
  argon2id_tag: () => number;
  argon2id_hash: (
    passes: number,
    memoryKib: number,
    lanes: number,
    passwordLen: number,
    saltLen: number,
  ) => number;
}

const TAG_BYTES = 32;
const IO_BYTES = 1024;

// The module's refusal codes.
const FAILURES: Readonly<Record<number, string>> = {
  [-1]: 'parameters out of range (at least 1 pass and 1 lane, 8 KiB per lane, an 8-byte salt)',
  [-2]: 'out of memory',
};

// Written relative to this file so that the bundler emits the module as an
// asset and Node.js finds it on disk from the same expression.
const MODULE_URL = new URL('../wasm/out/argon2id.wasm', import.meta.url);

async function wasmBytes(url: URL): Promise<ArrayBuffer> {
  if (url.protocol === 'file:') {
    // Node.js: the bytes come straight from the built file.
    const fsModule = 'node:fs/promises';
    const fs = (await import(/* @vite-ignore */ fsModule)) as typeof import('node:fs/promises');
    const file = await fs.readFile(url);
    return file.buffer.slice(file.byteOffset, file.byteOffset + file.byteLength) as ArrayBuffer;
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`Argon2id module unavailable: HTTP ${response.status}`);
  return response.arrayBuffer();
}

/** Instantiates the module from its bytes. */
async function instantiateArgon2id(bytes: BufferSource): Promise<Argon2idHasher> {
  const { instance } = await WebAssembly.instantiate(bytes, {});
  const exports = instance.exports as unknown as Argon2idExports;
  const io = exports.argon2id_io();
  const tag = exports.argon2id_tag();
  return {
    hash(password, salt, iterations, memoryKib, lanes) {
      if (password.length + salt.length > IO_BYTES) {
        throw new Error(`Argon2id: password and salt exceed ${IO_BYTES} bytes`);
      }
      // The memory may have grown (and its buffer been replaced) by an earlier hash.
      const heap = new Uint8Array(exports.memory.buffer);
      heap.set(password, io);
      heap.set(salt, io + password.length);
      const code = exports.argon2id_hash(iterations, memoryKib, lanes, password.length, salt.length);
      if (code !== 0) throw new Error(`Argon2id: ${FAILURES[code] ?? `failure ${code}`}`);
      return new Uint8Array(exports.memory.buffer, tag, TAG_BYTES).slice();
    },
  };
}

let shared: Promise<Argon2idHasher> | undefined;

/** The realm's Argon2id, fetched and instantiated once. */
export function loadArgon2id(): Promise<Argon2idHasher> {
  if (shared === undefined) {
    const attempt = wasmBytes(MODULE_URL).then((bytes) => instantiateArgon2id(bytes));
    shared = attempt;
    // A failed load may be tried again by the next search.
    attempt.catch(() => {
      if (shared === attempt) shared = undefined;
    });
  }
  return shared;
}
