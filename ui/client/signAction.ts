// Action signatures: the node rebuilds the same 41-byte preimage from what is
// submitted and verifies the signature against the author's key.

import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from './hex.ts';

const utf8 = new TextEncoder();

/** SHA-256 of the title, two line feeds and the body. */
export function contentHashForPost(title: string, body: string): Uint8Array {
  return sha256(utf8.encode(`${title}\n\n${body}`));
}

/** SHA-256 of the body alone. */
export function contentHashForReply(body: string): Uint8Array {
  return sha256(utf8.encode(body));
}

export const PREIMAGE_BYTES = 41;

/** Content hash, timestamp (little-endian seconds) and the private flag. */
export function actionSignaturePreimage(
  contentHash: Uint8Array,
  timestamp: number,
  isPrivate = false,
): Uint8Array {
  if (contentHash.length !== 32) throw new Error(`content_hash must be 32 bytes, got ${contentHash.length}`);
  const out = new Uint8Array(PREIMAGE_BYTES);
  out.set(contentHash, 0);
  new DataView(out.buffer).setBigUint64(32, BigInt(timestamp), true);
  out[40] = isPrivate ? 1 : 0;
  return out;
}

export type Signer = (message: Uint8Array) => Promise<Uint8Array | null | undefined>;

export interface SignActionParams {
  contentHash: Uint8Array;
  timestamp: number;
  isPrivate?: boolean;
}

/** Has the node sign an action; gives 128 lower-case hexadecimal digits. */
export async function signAction(signer: Signer, params: SignActionParams): Promise<string> {
  const preimage = actionSignaturePreimage(params.contentHash, params.timestamp, params.isPrivate ?? false);
  const signature = await signer(preimage);
  if (signature === null || signature === undefined) {
    throw new Error('signAction: signing failed (no keypair loaded?)');
  }
  if (signature.length !== 64) {
    throw new Error(`signAction: expected 64-byte signature, got ${signature.length}`);
  }
  return bytesToHex(signature);
}
