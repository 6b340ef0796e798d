import { describe, expect, it } from 'vitest';
import { sha256 } from '@noble/hashes/sha2.js';
import {
  actionSignaturePreimage,
  contentHashForPost,
  contentHashForReply,
  signAction,
} from './signAction.ts';

const hex = (bytes: Uint8Array) => Buffer.from(bytes).toString('hex');

describe('content hashes', () => {
  it('a post hashes its title, two line feeds and body, like a reply with that body', () => {
    expect(contentHashForPost('Vent', 'Vent\n\n{"v":1}')).toEqual(
      contentHashForReply('Vent\n\nVent\n\n{"v":1}'),
    );
  });

  it('an empty reply body hashes to SHA-256 of no bytes', () => {
    expect(hex(contentHashForReply(''))).toBe(
      'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855',
    );
  });

  it('hashes non-ASCII text as UTF-8', () => {
    const text = 'Kelp Ŧarm 🌊';
    expect(contentHashForReply(text)).toEqual(sha256(Buffer.from(text, 'utf8')));
    expect(contentHashForReply(text)).not.toEqual(sha256(Buffer.from(text, 'utf16le')));
  });
});

describe('preimage', () => {
  const hash = Uint8Array.from({ length: 32 }, (_, i) => i + 1);

  it('is 41 bytes: hash, little-endian timestamp, private flag', () => {
    const preimage = actionSignaturePreimage(hash, 258);
    expect(preimage.length).toBe(41);
    expect([...preimage.subarray(0, 32)]).toEqual([...hash]);
    expect([...preimage.subarray(32)]).toEqual([0x02, 0x01, 0, 0, 0, 0, 0, 0, 0]);
    expect(actionSignaturePreimage(hash, 258, true)[40]).toBe(1);
  });

  it.each([31, 33, 0])('refuses a %i-byte content hash', (length) => {
    expect(() => actionSignaturePreimage(new Uint8Array(length), 1)).toThrow(
      new Error(`content_hash must be 32 bytes, got ${length}`),
    );
  });
});

describe('signAction', () => {
  const hash = new Uint8Array(32).fill(7);

  it('signs the preimage and gives 128 lower-case hex digits', async () => {
    const seen: Uint8Array[] = [];
    const signature = await signAction(
      async (message) => {
        seen.push(message);
        return new Uint8Array(64).fill(0xcd);
      },
      { contentHash: hash, timestamp: 1_700_000_000 },
    );
    expect(signature).toBe('cd'.repeat(64));
    expect(seen).toEqual([actionSignaturePreimage(hash, 1_700_000_000, false)]);
  });

  it.each([
    [null, 'signAction: signing failed (no keypair loaded?)'],
    [undefined, 'signAction: signing failed (no keypair loaded?)'],
    [new Uint8Array(63), 'signAction: expected 64-byte signature, got 63'],
    [new Uint8Array(65), 'signAction: expected 64-byte signature, got 65'],
  ])('fails when the signer gives %j', async (answer, message) => {
    await expect(signAction(async () => answer, { contentHash: hash, timestamp: 1 })).rejects.toThrow(
      new Error(message),
    );
  });

  it('passes the signer failure through unchanged, and checks the hash before signing', async () => {
    const failure = new Error('RPC Error -1: locked');
    await expect(
      signAction(
        async () => {
          throw failure;
        },
        { contentHash: hash, timestamp: 1 },
      ),
    ).rejects.toBe(failure);
    let called = false;
    await expect(
      signAction(
        async () => {
          called = true;
          return new Uint8Array(64);
        },
        { contentHash: new Uint8Array(16), timestamp: 1 },
      ),
    ).rejects.toThrow('content_hash must be 32 bytes, got 16');
    expect(called).toBe(false);
  });
});
