// The interface's own rules over the engine's folded values: which claim is the
// player's, who is in reach, whether a founding spot is clear, whether an
// expedition may go, which screen shows, and the player's words for a fold's
// verdicts. Pure functions: no clock, no storage, no chain calls.

import {
  CLAIM_MIN_SPACING,
  chebyshev,
  expeditionRange,
  targetPrefix,
  utcDay,
  type Brightness,
  type ClaimState,
  type MapClaim,
  type MoveOutcome,
} from '../engine/skarrowEngine.ts';
import { EXPEDITION_REASONS, OUTCOME_MESSAGES, tierChangeNote } from '../text/words.ts';

/** Most characters (UTF-16 code units) in a claim's name. */
export const NAME_MAX_LENGTH = 40;

/**
 * The player's claim: the first accepted entry, in map order, owned by the
 * identity under either author form. Map order makes it the oldest one.
 */
export function findMyClaim(
  mapClaims: readonly MapClaim[],
  identity: { address: string; publicKeyHex: string } | null,
): MapClaim | null {
  if (identity === null) return null;
  return (
    mapClaims.find(
      (claim) =>
        claim.accepted && (claim.owner === identity.address || claim.owner === identity.publicKeyHex),
    ) ?? null
  );
}

/** Accepted claims other than the own one within the own claim's expedition range. */
export function countNeighborsInReach(
  mapClaims: readonly MapClaim[],
  ownState: ClaimState | null,
): number | null {
  if (ownState === null) return null;
  const range = expeditionRange(ownState);
  const { x, y } = ownState.header;
  let count = 0;
  for (const claim of mapClaims) {
    if (!claim.accepted || claim.claimId === ownState.claimId) continue;
    if (chebyshev(x, y, claim.header.x, claim.header.y) <= range) count += 1;
  }
  return count;
}

/** A founding spot is clear when every accepted claim stands at least the spacing away. */
export function spacingOk(mapClaims: readonly MapClaim[], spot: { x: number; y: number } | null): boolean {
  if (spot === null) return false;
  return mapClaims.every(
    (claim) =>
      !claim.accepted || chebyshev(claim.header.x, claim.header.y, spot.x, spot.y) >= CLAIM_MIN_SPACING,
  );
}

export interface ExpeditionCheck {
  eligible: boolean;
  reason: string | null;
}

/** Mirrors the fold's expedition tests so the button offers only what would land. */
export function expeditionEligibility(
  ownState: ClaimState | null,
  selectedClaimId: string | null,
  target: { x: number; y: number } | null,
  nowMs: number,
): ExpeditionCheck {
  if (ownState === null || selectedClaimId === null) return { eligible: false, reason: null };
  if (selectedClaimId === ownState.claimId) return { eligible: false, reason: EXPEDITION_REASONS.ownClaim };
  if (target === null) return { eligible: false, reason: null };
  const dist = chebyshev(ownState.header.x, ownState.header.y, target.x, target.y);
  const range = expeditionRange(ownState);
  if (dist > range) return { eligible: false, reason: EXPEDITION_REASONS.outOfReach(dist, range) };
  if (ownState.expeditionDays[targetPrefix(selectedClaimId)] === utcDay(nowMs)) {
    return { eligible: false, reason: EXPEDITION_REASONS.visitedToday };
  }
  return { eligible: true, reason: null };
}

/** The player's words for a fold's verdict on their own move; none for an accepted one. */
export function outcomeMessage(outcome: MoveOutcome): string | null {
  return OUTCOME_MESSAGES[outcome] ?? null;
}

/** Indices standing in `before` and ruined in `after`. */
export function newlyRuined(before: ClaimState, after: ClaimState): number[] {
  const indices: number[] = [];
  after.structures.forEach((structure, i) => {
    const previous = before.structures[i];
    if (structure.ruined && previous !== undefined && !previous.ruined) indices.push(i);
  });
  return indices;
}

const TIER_RANK: Readonly<Record<Brightness, number>> = { DARK: 0, DIM: 1, LIT: 2 };

/** The one-time note on the first change of tier, rising or falling. */
export function tierNote(before: Brightness, after: Brightness): string {
  return tierChangeNote(TIER_RANK[after] > TIER_RANK[before], after);
}

/** Joins a new message onto the current notice. */
export function appendNotice(current: string | null, message: string): string {
  return current === null || current === '' ? message : `${current} · ${message}`;
}

/** The most own polls in a row that may be held back before one is adopted anyway. */
export const HOLD_LIMIT = 6;

export interface Hold {
  /** Moves the next adopted state must hold; 0 when nothing is awaited. */
  expectedMoves: number;
  /** Own polls in a row that were held back. */
  counter: number;
}

export const NO_HOLD: Hold = { expectedMoves: 0, counter: 0 };

export interface HoldResult {
  adopt: boolean;
  hold: Hold;
}

/**
 * One own poll through the hold: a poll that lacks a just-submitted move must
 * not move the display backwards, but a move that never lands stops holding it:
 * once a lagging state is adopted anyway, nothing is awaited any more.
 */
export function holdStep(hasState: boolean, loadedMoves: number, hold: Hold): HoldResult {
  if (!hasState) return { adopt: true, hold: { ...hold, counter: 0 } };
  if (loadedMoves >= hold.expectedMoves) return { adopt: true, hold: { ...hold, counter: 0 } };
  const counter = hold.counter + 1;
  if (counter >= HOLD_LIMIT) return { adopt: true, hold: NO_HOLD };
  return { adopt: false, hold: { ...hold, counter } };
}

export type Screen =
  | 'landing'
  | 'lantern-search'
  | 'sponsor-failure'
  | 'kindling'
  | 'bloom'
  | 'charting'
  | 'founding'
  | 'homestead-loading'
  | 'main';

export interface ScreenInputs {
  landingDismissed: boolean;
  hasIdentity: boolean;
  sponsorError: string | null;
  sponsored: boolean;
  showBloom: boolean;
  mapLoaded: boolean;
  hasOwnClaim: boolean;
  ownLoaded: boolean;
}

/** The first screen whose condition holds. */
export function chooseScreen(s: ScreenInputs): Screen {
  if (!s.landingDismissed) return 'landing';
  if (!s.hasIdentity) return 'lantern-search';
  if (s.sponsorError !== null) return 'sponsor-failure';
  if (!s.sponsored) return 'kindling';
  if (s.showBloom) return 'bloom';
  if (!s.mapLoaded) return 'charting';
  if (!s.hasOwnClaim) return 'founding';
  if (!s.ownLoaded) return 'homestead-loading';
  return 'main';
}
