// The pins' halos, and the dots of dim pins, as a list of glows and the motion of each:
// what the seafloor canvas (SeafloorCanvas.tsx) draws beneath the field. Pure: time,
// camera and box come in.
//
// Inside their pins, every breathing or flickering halo and dot was a layer of its own
// for the compositor, and so was every pin drawn over one (about a thousand layers with
// 500 claims loaded): each frame blended all of them and each drag frame re-layered them.
// A halo now lies under every label, where it lay over its own pin's label before: the
// labels read a little clearer, nothing else changes (a halo has its dot's colour).

import type { Brightness, ClaimState, MapClaim } from '../engine/skarrowEngine.ts';
import { UNIT_PX, twinkleDelayMs } from './mapGeometry.ts';

/** A lit halo breathes over this period; a dim halo and dot flicker over FLICKER_MS. */
export const BREATHE_MS = 3200;
export const FLICKER_MS = 2000;
export const TWINKLE_MS = 480;
/** The dot sits above the claim's point by half of the gap and label below it: (3 + 15) / 2. */
export const DOT_RISE_PX = 9;

export interface Glow {
  x: number;
  y: number;
  tier: Brightness;
  /** Whether the dot is drawn here too (a dim dot not held by its pin). */
  dot: boolean;
  /** Twinkle-in delay while the distant lights are revealed; none for the own claim. */
  twinkleDelayMs?: number;
}

export interface GlowInputs {
  accepted: readonly MapClaim[];
  loadedStates: ReadonlyMap<string, ClaimState>;
  ownClaimId: string | null;
  selectedClaimId: string | null;
  hoveredId: string | null;
  flashClaimId: string | null;
  revealDistant: boolean;
}

/**
 * Whether a dim pin's dot is drawn with the glows rather than by its pin: it is, except
 * where the pin draws something over or around it (the own ring, the selected outline),
 * or the dot itself changes (hovered, flashing).
 */
export function dotWithGlows(
  claimId: string,
  brightness: Brightness | undefined,
  inputs: GlowInputs,
): boolean {
  return (
    brightness === 'DIM' &&
    claimId !== inputs.ownClaimId &&
    claimId !== inputs.selectedClaimId &&
    claimId !== inputs.hoveredId &&
    claimId !== inputs.flashClaimId
  );
}

/** One glow per loaded accepted claim, in map order. */
export function glowsOf(inputs: GlowInputs): Glow[] {
  const glows: Glow[] = [];
  let otherIndex = 0;
  for (const claim of inputs.accepted) {
    const isOwn = claim.claimId === inputs.ownClaimId;
    // The same stagger as the pins' twinkle: the index among the other accepted claims.
    const delay = inputs.revealDistant && !isOwn ? twinkleDelayMs(otherIndex) : undefined;
    if (!isOwn) otherIndex++;
    const tier = inputs.loadedStates.get(claim.claimId)?.brightness;
    if (!tier) continue;
    const glow: Glow = {
      x: claim.header.x,
      y: claim.header.y,
      tier,
      dot: dotWithGlows(claim.claimId, tier, inputs),
    };
    if (delay !== undefined) glow.twinkleDelayMs = delay;
    glows.push(glow);
  }
  return glows;
}

/** A CSS cubic-bezier timing function. */
export function cubicBezier(x1: number, y1: number, x2: number, y2: number): (x: number) => number {
  const at = (t: number, a: number, b: number) =>
    3 * (1 - t) * (1 - t) * t * a + 3 * (1 - t) * t * t * b + t * t * t;
  return (x) => {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    let lo = 0;
    let hi = 1;
    for (let i = 0; i < 30; i += 1) {
      const mid = (lo + hi) / 2;
      if (at(mid, x1, x2) < x) lo = mid;
      else hi = mid;
    }
    return at((lo + hi) / 2, y1, y2);
  };
}

const easeInOut = cubicBezier(0.42, 0, 0.58, 1);
const easeSnap = cubicBezier(0.2, 0.7, 0.2, 1);

/** Keyframes (offset 0..1, value) eased in and out between each pair, as a CSS animation runs them. */
function keyframed(frames: ReadonlyArray<readonly [number, number]>, phase: number): number {
  for (let i = 1; i < frames.length; i += 1) {
    const [o1, v1] = frames[i]!;
    const [o0, v0] = frames[i - 1]!;
    if (phase <= o1) return v0 + (v1 - v0) * easeInOut((phase - o0) / (o1 - o0));
  }
  return frames.at(-1)![1];
}

const phaseOf = (timeMs: number, periodMs: number) =>
  (((timeMs % periodMs) + periodMs) % periodMs) / periodMs;

/** A lit halo's breath: opacity 0.5 at scale 1 to 0.85 at scale 1.14 and back. */
export function breathe(timeMs: number): { opacity: number; scale: number } {
  const phase = phaseOf(timeMs, BREATHE_MS);
  const p = keyframed(
    [
      [0, 0],
      [0.5, 1],
      [1, 0],
    ],
    phase,
  );
  return { opacity: 0.5 + 0.35 * p, scale: 1 + 0.14 * p };
}

/** A lamp's flicker: opacity 1, 0.5 at 45%, 0.85 at 55%, back to 1. */
export function flicker(timeMs: number): number {
  return keyframed(
    [
      [0, 1],
      [0.45, 0.5],
      [0.55, 0.85],
      [1, 1],
    ],
    phaseOf(timeMs, FLICKER_MS),
  );
}

/** How far a glow has twinkled in (0 hidden, 1 shown), `sinceMs` after the reveal began. */
export function twinkle(sinceMs: number, delayMs: number): number {
  return easeSnap(Math.min(1, Math.max(0, (sinceMs - delayMs) / TWINKLE_MS)));
}

/** The camera as it stands on screen: the field's translation (pan × zoom) and its zoom. */
export interface Shown {
  zoom: number;
  tx: number;
  ty: number;
}

/** A glow's dot centre in the map box's pixels. */
export function glowCentre(
  glow: Glow,
  shown: Shown,
  width: number,
  height: number,
): { x: number; y: number } {
  return {
    x: width / 2 + shown.tx + shown.zoom * glow.x * UNIT_PX,
    y: height / 2 + shown.ty + shown.zoom * (glow.y * UNIT_PX - DOT_RISE_PX),
  };
}

/** How each tier's halo looks at rest: size in field pixels, colour, where it fades out, level. */
export const HALO_LOOK: Record<Brightness, { size: number; rgba: string; fadeAt: number; level: number }> = {
  LIT: { size: 64, rgba: '255, 210, 122, 0.44', fadeAt: 0.7, level: 0.68 },
  DIM: { size: 38, rgba: '217, 164, 65, 0.42', fadeAt: 0.7, level: 0.46 },
  DARK: { size: 16, rgba: '232, 241, 239, 0.3', fadeAt: 0.75, level: 0.16 },
};

/** A halo's opacity and scale at a moment; `still` under reduced motion. */
export function haloLook(
  tier: Brightness,
  timeMs: number,
  still: boolean,
): { opacity: number; scale: number } {
  if (tier === 'LIT' && !still) return breathe(timeMs);
  if (tier === 'DIM' && !still) return { opacity: HALO_LOOK.DIM.level * flicker(timeMs), scale: 1 };
  return { opacity: HALO_LOOK[tier].level, scale: 1 };
}
