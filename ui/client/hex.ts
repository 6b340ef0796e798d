// Hexadecimal texts as the chain client writes and reads them: lower case, two
// digits per byte. An odd number of digits has its own message, which reaches
// the player unchanged.

import { bytesToHex as nobleBytesToHex, hexToBytes as nobleHexToBytes } from '@noble/hashes/utils.js';

export function bytesToHex(bytes: Uint8Array): string {
  return nobleBytesToHex(bytes);
}

export function hexToBytes(hex: string): Uint8Array {
  if (hex.length % 2 !== 0) throw new Error('Hex string must have even length');
  return nobleHexToBytes(hex);
}
