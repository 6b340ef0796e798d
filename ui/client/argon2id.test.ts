import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { loadArgon2id, type Argon2idHasher } from './argon2id.ts';

const hex = (bytes: Uint8Array) => Buffer.from(bytes).toString('hex');
const ascii = (text: string) => new TextEncoder().encode(text);
const counting = Uint8Array.from({ length: 90 }, (_, i) => i);
const salt8 = Uint8Array.from([1, 2, 3, 4, 5, 6, 7, 8]);

// Tags made by libargon2 (argon2id_hash_raw, version 0x13).
const VECTORS = [
  {
    what: 'reference vector: password / somesalt, 2 passes, 64 MiB, 1 lane',
    password: ascii('password'),
    salt: ascii('somesalt'),
    t: 2,
    m: 65536,
    p: 1,
    tag: '09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7',
  },
  {
    what: '90-byte input, 8-byte salt, mainnet profile (8 MiB, 1 pass, 2 lanes)',
    password: counting,
    salt: salt8,
    t: 1,
    m: 8192,
    p: 2,
    tag: '910aa7cac08407fd986d4629219d7ce85e6f9b9d7d89131df55ebf580875a8e8',
  },
  {
    what: '90-byte input, 8-byte salt, regtest profile (1 MiB, 1 pass, 1 lane)',
    password: counting,
    salt: salt8,
    t: 1,
    m: 1024,
    p: 1,
    tag: '9a6f8e0e5b8b978cdfed9fd844d053e6ab34c6fea5c819abd1b4014a8f23ce0e',
  },
];

describe('Argon2id', () => {
  let hasher: Argon2idHasher;
  beforeAll(async () => {
    hasher = await loadArgon2id();
  });

  it.each(VECTORS)('$what', ({ password, salt, t, m, p, tag }) => {
    expect(hex(hasher.hash(password, salt, t, m, p))).toBe(tag);
  });

  it('gives the same tag on repeated and interleaved calls (memory reused)', () => {
    const [reference, mainnet, regtest] = VECTORS;
    for (let i = 0; i < 3; i += 1) {
      expect(hex(hasher.hash(regtest!.password, regtest!.salt, 1, 1024, 1))).toBe(regtest!.tag);
      expect(hex(hasher.hash(mainnet!.password, mainnet!.salt, 1, 8192, 2))).toBe(mainnet!.tag);
    }
    // A smaller hash after a larger one must not read the larger one's leftovers.
    expect(hex(hasher.hash(reference!.password, reference!.salt, 2, 65536, 1))).toBe(reference!.tag);
    expect(hex(hasher.hash(regtest!.password, regtest!.salt, 1, 1024, 1))).toBe(regtest!.tag);
  });

  it.each([
    { what: 'no pass', t: 0, m: 1024, p: 1, salt: salt8 },
    { what: 'no lane', t: 1, m: 1024, p: 0, salt: salt8 },
    { what: 'less than 8 KiB per lane', t: 1, m: 15, p: 2, salt: salt8 },
    { what: 'a 7-byte salt', t: 1, m: 1024, p: 1, salt: salt8.subarray(0, 7) },
  ])('refuses $what, as libargon2 does, and hashes normally afterwards', ({ t, m, p, salt }) => {
    expect(() => hasher.hash(counting, salt, t, m, p)).toThrow(/^Argon2id: parameters out of range/);
    expect(hex(hasher.hash(counting, salt8, 1, 1024, 1))).toBe(VECTORS[2]!.tag);
  });

  it('refuses a password and salt longer than its input buffer', () => {
    expect(() => hasher.hash(new Uint8Array(1017), salt8, 1, 1024, 1)).toThrow(/exceed 1024 bytes/);
  });
});

describe('against the native library on random inputs', () => {
  let dir: string;
  let native: string;
  beforeAll(() => {
    dir = mkdtempSync(join(tmpdir(), 'argon2-native-'));
    native = join(dir, 'pow_native');
    const source = fileURLToPath(new URL('../../bench/pow_native.c', import.meta.url));
    execFileSync('cc', ['-O2', '-o', native, source, '-largon2']);
  });
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it('matches libargon2 for 90-byte inputs and 8-byte salts over 1 to 3 lanes, 1 and 2 passes, memory not a multiple of four blocks a lane', async () => {
    const hasher = await loadArgon2id();
    fc.assert(
      fc.property(
        fc.uint8Array({ minLength: 90, maxLength: 90 }),
        fc.uint8Array({ minLength: 8, maxLength: 8 }),
        fc.constantFrom(1, 2, 3),
        fc.constantFrom(1, 2),
        fc.constantFrom(1024, 1040),
        (input, salt, lanes, passes, memoryKib) => {
          const tag = execFileSync(
            native,
            ['hash', String(memoryKib), String(passes), String(lanes), hex(input), hex(salt)],
            { encoding: 'utf8' },
          ).trim();
          expect(hex(hasher.hash(input, salt, passes, memoryKib, lanes))).toBe(tag);
        },
      ),
      { numRuns: 16 },
    );
  });
});
