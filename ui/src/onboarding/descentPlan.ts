// The guided descent's stored progress and its pure choices: where a new player
// is invited to settle, and which neighbour the first expedition goes to.

import {
  CLAIM_MIN_SPACING,
  chebyshev,
  expeditionRange,
  targetPrefix,
  utcDay,
} from '../engine/skarrowEngine.ts';
import type { ClaimState, MapClaim } from '../engine/skarrowEngine.ts';
import { roundHalfUp } from '../lib/display.ts';

export type DescentBeat = 1 | 2 | 3 | 4 | 5 | 6;
/** The highest completed beat (0: nothing stored), or finished or skipped. */
export type DescentProgress = number | 'done';

export const DESCENT_KEY = 'skarrow-descent';
export const BEAT7_KEY = 'skarrow-descent-beat7';
export const LAST_BEAT = 6;
/** Farthest ring searched for a suggested spot, in map units. */
export const SUGGESTION_RADIUS = 500;

/** Reads a stored progress: nothing for absent, done for anything damaged. */
export function parseDescentProgress(text: string | null): DescentProgress | undefined {
  if (text === null) return undefined;
  if (text === 'done') return 'done';
  const value = Number(text);
  return Number.isInteger(value) && value >= 1 && value <= LAST_BEAT ? value : 'done';
}

/**
 * The descent's storage with the run's fallback: a store that cannot be read or
 * written still lets the descent run once per start of the program.
 */
export class DescentStore {
  private fallback: DescentProgress | undefined;

  constructor(private readonly storage: Storage | undefined) {}

  getDescentProgress(): DescentProgress {
    let stored: DescentProgress | undefined;
    try {
      stored = parseDescentProgress(this.storage?.getItem(DESCENT_KEY) ?? null);
    } catch {
      stored = undefined;
    }
    return stored ?? this.fallback ?? 0;
  }

  setDescentProgress(progress: DescentProgress): void {
    this.fallback = progress;
    try {
      this.storage?.setItem(DESCENT_KEY, String(progress));
    } catch {
      // the run's fallback carries on
    }
  }

  /** True when beat 7 has been shown, and when storage cannot tell (it then never shows). */
  hasSeenBeat7(): boolean {
    if (this.storage === undefined) return true;
    try {
      return this.storage.getItem(BEAT7_KEY) === '1';
    } catch {
      return true;
    }
  }

  markBeat7Seen(): void {
    try {
      this.storage?.setItem(BEAT7_KEY, '1');
    } catch {
      // beat 7 may show again next start
    }
  }
}

/** Where a run starts: the chain wins over the stored progress. */
export function resolveDescentBeat(
  stored: DescentProgress,
  hasClaim: boolean,
  hasStructure: boolean,
): DescentBeat | 'done' {
  if (stored === 'done') return 'done';
  let beat = stored + 1;
  if (hasClaim && (beat === 1 || beat === 2)) beat = 3;
  if (hasStructure && beat === 5) beat = 6;
  return beat > LAST_BEAT ? 'done' : (beat as DescentBeat);
}

export interface Position {
  x: number;
  y: number;
}

/** The unrounded mean position; the origin for none. */
export function claimsCentroid(positions: readonly Position[]): Position {
  if (positions.length === 0) return { x: 0, y: 0 };
  let x = 0;
  let y = 0;
  for (const p of positions) {
    x += p.x;
    y += p.y;
  }
  return { x: x / positions.length, y: y / positions.length };
}

/**
 * The nearest open cell to the centre, walking square rings outwards: each
 * ring's top and bottom rows left to right, then its left and right columns
 * top to bottom. The centre itself when nothing within the radius is open.
 */
export function findSuggestedSpot(existing: readonly Position[], centreX: number, centreY: number): Position {
  const cx = roundHalfUp(centreX);
  const cy = roundHalfUp(centreY);
  const open = (x: number, y: number) =>
    existing.every((p) => chebyshev(p.x, p.y, x, y) >= CLAIM_MIN_SPACING);
  if (open(cx, cy)) return { x: cx, y: cy };
  for (let r = 1; r <= SUGGESTION_RADIUS; r += 1) {
    for (let x = cx - r; x <= cx + r; x += 1) {
      if (open(x, cy - r)) return { x, y: cy - r };
      if (open(x, cy + r)) return { x, y: cy + r };
    }
    for (let y = cy - r + 1; y <= cy + r - 1; y += 1) {
      if (open(cx - r, y)) return { x: cx - r, y };
      if (open(cx + r, y)) return { x: cx + r, y };
    }
  }
  return { x: cx, y: cy };
}

/** The nearest claim in reach not visited today; the earliest in the given order on a tie. */
export function findNearestEligibleClaim(
  own: ClaimState,
  claims: readonly MapClaim[],
  nowMs: number,
): MapClaim | null {
  const range = expeditionRange(own);
  const today = utcDay(nowMs);
  let best: MapClaim | null = null;
  let bestDist = Infinity;
  for (const claim of claims) {
    if (claim.claimId === own.claimId) continue;
    const dist = chebyshev(own.header.x, own.header.y, claim.header.x, claim.header.y);
    if (dist > range) continue;
    if (own.expeditionDays[targetPrefix(claim.claimId)] === today) continue;
    if (dist < bestDist) {
      best = claim;
      bestDist = dist;
    }
  }
  return best;
}
