// The action proof-of-work search itself: challenge layout, Argon2id over the
// 90-byte input, leading-zero count. Kept apart from `action-pow` so that the
// worker script carries only the search and never the code that starts workers.

import { sha256 } from '@noble/hashes/sha2.js';
import { loadArgon2id } from './argon2id.ts';

export const ActionType = {
  SpaceCreation: 1,
  Post: 2,
  Reply: 3,
  Engage: 4,
  IdentityUpdate: 5,
  SpamAttestation: 6,
} as const;
export type ActionType = (typeof ActionType)[keyof typeof ActionType];

export interface PoWConfig {
  memoryKib: number;
  iterations: number;
  parallelism: number;
}

export interface PoWChallenge {
  actionType: ActionType;
  contentHash: Uint8Array;
  authorId: Uint8Array;
  /** Whole seconds since the epoch. */
  timestamp: number;
  difficulty: number;
  nonceSpace: Uint8Array;
}

export interface PoWSolution {
  challenge: PoWChallenge;
  nonce: bigint;
  hash: Uint8Array;
}

export type ProgressObserver = (attempts: number, elapsedMs: number, hashRate: number) => void;

export const CHALLENGE_BYTES = 82;
export const HASH_INPUT_BYTES = 90;
export const NONCE_SPACE_BYTES = 8;
/** Attempts between two progress reports of a whole search. */
export const PROGRESS_EVERY = 10;

/** Makes a challenge: hashes the content, reads the clock and draws the nonce space. */
export function createChallenge(
  actionType: ActionType,
  content: Uint8Array,
  authorId: Uint8Array,
  difficulty: number,
): PoWChallenge {
  const nonceSpace = new Uint8Array(NONCE_SPACE_BYTES);
  crypto.getRandomValues(nonceSpace);
  return {
    actionType,
    contentHash: sha256(content),
    authorId,
    timestamp: Math.floor(Date.now() / 1000),
    difficulty,
    nonceSpace,
  };
}

/** The 82-byte serialised challenge; the timestamp is big-endian. */
export function serializeChallenge(challenge: PoWChallenge): Uint8Array {
  const out = new Uint8Array(CHALLENGE_BYTES);
  const view = new DataView(out.buffer);
  out[0] = challenge.actionType;
  out.set(challenge.contentHash.subarray(0, 32), 1);
  out.set(challenge.authorId.subarray(0, 32), 33);
  view.setBigUint64(65, BigInt(challenge.timestamp), false);
  out[73] = challenge.difficulty;
  out.set(challenge.nonceSpace.subarray(0, NONCE_SPACE_BYTES), 74);
  return out;
}

/** The 90-byte hash input for one nonce (big-endian at offset 82). */
export function hashInput(challenge: PoWChallenge, nonce: bigint): Uint8Array {
  const input = new Uint8Array(HASH_INPUT_BYTES);
  input.set(serializeChallenge(challenge), 0);
  new DataView(input.buffer).setBigUint64(CHALLENGE_BYTES, nonce, false);
  return input;
}

/** Leading zero bits of a hash; an all-zero hash counts every bit. */
export function leadingZeroBits(hash: Uint8Array): number {
  let bits = 0;
  for (const byte of hash) {
    if (byte === 0) {
      bits += 8;
      continue;
    }
    return bits + Math.clz32(byte) - 24;
  }
  return bits;
}

/** One Argon2id evaluation: the hash input as password, the nonce space as salt. */
export type PowHash = (input: Uint8Array, salt: Uint8Array, profile: PoWConfig) => Uint8Array;

/**
 * Which nonces one searcher tries: first, first + stride, first + 2 × stride, …
 * Searchers splitting a search each take one residue of the stride.
 */
export interface NonceLane {
  first: number;
  stride: number;
}

export const WHOLE_SEARCH: Readonly<NonceLane> = Object.freeze({ first: 0, stride: 1 });

/**
 * The search loop over a given hash function; it has no upper bound. A searcher
 * on part of the nonces reports progress after every attempt, so that whoever
 * merges the parts knows how far each has checked.
 */
export function searchPow(
  challenge: PoWChallenge,
  profile: PoWConfig,
  hash: PowHash,
  onProgress?: ProgressObserver,
  lane: NonceLane = WHOLE_SEARCH,
): PoWSolution {
  const input = new Uint8Array(HASH_INPUT_BYTES);
  input.set(serializeChallenge(challenge), 0);
  const view = new DataView(input.buffer);
  const salt = challenge.nonceSpace.slice(0, NONCE_SPACE_BYTES);
  if (
    !Number.isSafeInteger(lane.stride) ||
    lane.stride < 1 ||
    !Number.isSafeInteger(lane.first) ||
    lane.first < 0
  ) {
    throw new RangeError(`invalid nonce lane: first ${lane.first}, stride ${lane.stride}`);
  }
  const stride = BigInt(lane.stride);
  const progressEvery = lane.stride === 1 ? PROGRESS_EVERY : 1;
  const started = Date.now();
  let attempts = 0;
  for (let nonce = BigInt(lane.first); ; nonce += stride) {
    view.setBigUint64(CHALLENGE_BYTES, nonce, false);
    const digest = hash(input, salt, profile);
    attempts += 1;
    if (leadingZeroBits(digest) >= challenge.difficulty) {
      return { challenge, nonce, hash: digest };
    }
    if (attempts % progressEvery === 0 && onProgress !== undefined) {
      const elapsedMs = Date.now() - started;
      onProgress(attempts, elapsedMs, (attempts / elapsedMs) * 1000);
    }
  }
}

/** Searches on the calling thread with the realm's Argon2id. */
export async function computePow(
  challenge: PoWChallenge,
  profile: PoWConfig,
  onProgress?: ProgressObserver,
  lane: NonceLane = WHOLE_SEARCH,
): Promise<PoWSolution> {
  const argon2 = await loadArgon2id();
  return searchPow(
    challenge,
    profile,
    (input, salt, p) => argon2.hash(input, salt, p.iterations, p.memoryKib, p.parallelism),
    onProgress,
    lane,
  );
}
