// Sponsorship of a new identity: find a standing offer of the preferred sponsor,
// claim it with a small SHA-256 proof of work and the identity's signature, and
// wait until the chain records the sponsorship.

import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes } from './hex.ts';
import { leadingZeroBits } from './powSearch.ts';
import type { NautilineRpc } from './rpc.ts';

export const PHASE_FINDING = 'Finding a sponsor';
export const PHASE_REQUESTING = 'Requesting sponsorship (proof-of-work)';
export const PHASE_WAITING = 'Waiting for approval';

export const NO_OFFER_MESSAGE =
  'Onboarding is temporarily unavailable (the game sponsor has no open slots) — try again shortly.';
export const TIMEOUT_MESSAGE =
  'Sponsorship is taking longer than expected — it may still complete; try again shortly.';

export const DEFAULT_SPONSOR_TIMEOUT_MS = 180_000;
export const APPROVAL_POLL_MS = 4_000;
export const CLAIM_NONCE_LIMIT = 10_000_000;
export const CLAIM_YIELD_EVERY = 500;

/** The calls sponsorship makes; `NautilineRpc` is the channel the game gives. */
export type SponsorChannel = Pick<NautilineRpc, 'call'>;

export interface SponsorIdentity {
  publicKeyHex: string;
  sign(message: Uint8Array): Promise<Uint8Array | null | undefined>;
}

export interface EnsureSponsoredOptions {
  /** The only sponsor whose offers may be claimed when `strictPreferred` is set. */
  preferredSponsorHex?: string;
  strictPreferred?: boolean;
  /** The space the identity must be able to act in; empty accepts every scope. */
  requiredSpaceId?: string;
  onProgress?: (phase: string) => void;
  timeoutMs?: number;
}

export interface SponsorshipOffer {
  offer_id?: unknown;
  sponsor_pubkey?: unknown;
  slots_remaining?: unknown;
  auto_approve?: unknown;
  space_scope?: unknown;
  requirements?: { min_pow_difficulty?: unknown } | null;
}

/** Sponsored when `has_sponsorship` is true, or, without it, when `is_sponsored` is. */
export function countsAsSponsored(status: unknown): boolean {
  if (status === null || typeof status !== 'object') return false;
  const { has_sponsorship: has, is_sponsored: is } = status as {
    has_sponsorship?: unknown;
    is_sponsored?: unknown;
  };
  if (has === undefined || has === null) return is === true;
  return has === true;
}

function slotsOf(offer: SponsorshipOffer): number {
  return typeof offer.slots_remaining === 'number' ? offer.slots_remaining : 0;
}

function scopeFits(offer: SponsorshipOffer, requiredSpaceId: string): boolean {
  const scope = offer.space_scope;
  if (scope === null || scope === undefined || scope === '') return true;
  if (requiredSpaceId === '') return true;
  return typeof scope === 'string' && scope.toLowerCase() === requiredSpaceId.toLowerCase();
}

function mostSlots(offers: readonly SponsorshipOffer[]): SponsorshipOffer | undefined {
  let best: SponsorshipOffer | undefined;
  for (const offer of offers) {
    if (best === undefined || slotsOf(offer) > slotsOf(best)) best = offer;
  }
  return best;
}

/**
 * Picks the offer to claim: auto-approving offers first, then the most open
 * slots, then the node's order.
 */
export function chooseOffer(
  offers: readonly SponsorshipOffer[],
  options: Pick<EnsureSponsoredOptions, 'preferredSponsorHex' | 'strictPreferred' | 'requiredSpaceId'>,
): SponsorshipOffer | undefined {
  const preferred = (options.preferredSponsorHex ?? '').toLowerCase();
  const space = options.requiredSpaceId ?? '';
  const open = offers.filter(
    (offer) => offer !== null && typeof offer === 'object' && slotsOf(offer) > 0 && scopeFits(offer, space),
  );
  const fromPreferred = open.filter(
    (offer) => typeof offer.sponsor_pubkey === 'string' && offer.sponsor_pubkey.toLowerCase() === preferred,
  );
  // Strict means the named sponsor and nobody else, even when the name is empty:
  // a build without a sponsor key must not claim whatever offer the node lists.
  let qualifying = fromPreferred;
  if (options.strictPreferred !== true && (preferred === '' || fromPreferred.length === 0)) qualifying = open;
  return mostSlots(qualifying.filter((offer) => offer.auto_approve === true)) ?? mostSlots(qualifying);
}

/** The 40-byte claim proof-of-work input: nonce space, then the nonce little-endian. */
export function claimPowInput(nonceSpace: Uint8Array, nonce: number): Uint8Array {
  const input = new Uint8Array(40);
  input.set(nonceSpace.subarray(0, 32), 0);
  new DataView(input.buffer).setBigUint64(32, BigInt(nonce), true);
  return input;
}

/** Offer id, claimant key, timestamp (big-endian seconds) and claim hash. */
export function claimSignatureMessage(
  offerIdHex: string,
  claimantHex: string,
  timestamp: number,
  claimHash: Uint8Array,
): Uint8Array {
  const offerId = hexToBytes(offerIdHex);
  const claimant = hexToBytes(claimantHex);
  const out = new Uint8Array(offerId.length + claimant.length + 8 + claimHash.length);
  out.set(offerId, 0);
  out.set(claimant, offerId.length);
  new DataView(out.buffer).setBigUint64(offerId.length + claimant.length, BigInt(timestamp), false);
  out.set(claimHash, offerId.length + claimant.length + 8);
  return out;
}

const giveLoopATurn = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));
const sleep = (ms: number): Promise<void> => new Promise((resolve) => setTimeout(resolve, ms));

/** Searches claim nonces, handing the event loop a turn every 500 of them. */
export async function mineClaimPow(
  difficulty: number,
): Promise<{ nonceSpace: Uint8Array; nonce: number; hash: Uint8Array }> {
  const nonceSpace = new Uint8Array(32);
  crypto.getRandomValues(nonceSpace);
  const input = claimPowInput(nonceSpace, 0);
  const view = new DataView(input.buffer);
  for (let nonce = 0; nonce < CLAIM_NONCE_LIMIT; nonce += 1) {
    view.setUint32(32, nonce, true);
    const hash = sha256(input);
    if (leadingZeroBits(hash) >= difficulty) return { nonceSpace, nonce, hash };
    if ((nonce + 1) % CLAIM_YIELD_EVERY === 0) await giveLoopATurn();
  }
  throw new Error('claim PoW exhausted');
}

async function isSponsored(rpc: SponsorChannel, publicKeyHex: string): Promise<boolean> {
  try {
    return countsAsSponsored(await rpc.call('get_sponsorship_status', { identity: publicKeyHex }));
  } catch {
    return false;
  }
}

/** Ends when the identity is sponsored; reports each phase once when reached. */
export async function ensureSponsored(
  rpc: SponsorChannel,
  identity: SponsorIdentity,
  options: EnsureSponsoredOptions = {},
): Promise<void> {
  const report = (phase: string) => options.onProgress?.(phase);
  if (await isSponsored(rpc, identity.publicKeyHex)) return;

  report(PHASE_FINDING);
  let offers: SponsorshipOffer[] = [];
  try {
    const listed = await rpc.call<{ offers?: unknown } | null>('list_sponsorship_offers', {});
    if (Array.isArray(listed?.offers)) offers = listed.offers as SponsorshipOffer[];
  } catch {
    offers = [];
  }
  const offer = chooseOffer(offers, options);
  if (offer === undefined) throw new Error(NO_OFFER_MESSAGE);

  report(PHASE_REQUESTING);
  const required = offer.requirements?.min_pow_difficulty;
  const difficulty = Math.max(1, typeof required === 'number' ? required : 0);
  const work = await mineClaimPow(difficulty);
  const timestamp = Math.floor(Date.now() / 1000);
  const offerId = typeof offer.offer_id === 'string' ? offer.offer_id : String(offer.offer_id);
  const message = claimSignatureMessage(offerId, identity.publicKeyHex, timestamp, work.hash);
  const signature = await identity.sign(message);
  if (signature === null || signature === undefined)
    throw new Error('signing the sponsorship request failed');

  await rpc.call('claim_sponsorship_offer', {
    offer_id: offer.offer_id,
    claimant_pubkey: identity.publicKeyHex,
    application_text: null,
    pow_nonce: work.nonce,
    pow_difficulty: difficulty,
    pow_nonce_space: bytesToHex(work.nonceSpace),
    pow_hash: bytesToHex(work.hash),
    signature: bytesToHex(signature),
    timestamp,
  });

  report(PHASE_WAITING);
  const deadline = Date.now() + (options.timeoutMs ?? DEFAULT_SPONSOR_TIMEOUT_MS);
  while (Date.now() < deadline) {
    await sleep(APPROVAL_POLL_MS);
    if (await isSponsored(rpc, identity.publicKeyHex)) return;
  }
  throw new Error(TIMEOUT_MESSAGE);
}
