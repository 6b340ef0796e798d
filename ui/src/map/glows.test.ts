import { describe, expect, it } from 'vitest';
import type { Brightness, ClaimState, MapClaim } from '../engine/skarrowEngine.ts';
import { breathe, flicker, glowCentre, glowsOf, haloLook, twinkle, type GlowInputs } from './glows.ts';

function claim(claimId: string, x: number, y: number, accepted = true): MapClaim {
  return {
    claimId,
    owner: `o-${claimId}`,
    header: { v: 1, kind: 'skarrow-claim', name: claimId, x, y },
    ms: 0,
    accepted,
  };
}

const loaded = (entries: Array<[MapClaim, Brightness]>) =>
  new Map(entries.map(([c, brightness]) => [c.claimId, { brightness } as ClaimState]));

const A = claim('a', 0, 0);
const B = claim('b', 2, 0);
const C = claim('c', 4, 0);
const D = claim('d', 6, 0);
const E = claim('e', 8, 0);

function inputs(over: Partial<GlowInputs> = {}): GlowInputs {
  return {
    accepted: [A, B, C, D, E],
    loadedStates: loaded([
      [A, 'DIM'],
      [B, 'LIT'],
      [C, 'DIM'],
      [D, 'DARK'],
    ]),
    ownClaimId: null,
    selectedClaimId: null,
    hoveredId: null,
    flashClaimId: null,
    revealDistant: false,
    ...over,
  };
}

describe('glows', () => {
  it('gives every loaded claim a glow of its tier, and no glow to a claim not loaded', () => {
    expect(glowsOf(inputs()).map((g) => [g.x, g.tier])).toEqual([
      [0, 'DIM'],
      [2, 'LIT'],
      [4, 'DIM'],
      [6, 'DARK'],
    ]);
  });

  it.each([
    { case: 'no pin holds it', over: {}, dots: [true, true] },
    { case: 'the own pin keeps its ring over it', over: { ownClaimId: 'a' }, dots: [false, true] },
    {
      case: 'the selected pin keeps its outline over it',
      over: { selectedClaimId: 'c' },
      dots: [true, false],
    },
    { case: 'a hovered pin brightens its own', over: { hoveredId: 'a' }, dots: [false, true] },
    { case: 'a flashing pin flashes its own', over: { flashClaimId: 'c' }, dots: [true, false] },
  ])('draws the dim dots unless a pin holds them: $case', ({ over, dots }) => {
    const glows = glowsOf(inputs(over));
    expect(glows.filter((g) => g.tier === 'DIM').map((g) => g.dot)).toEqual(dots);
    expect(glows.filter((g) => g.tier !== 'DIM').every((g) => !g.dot)).toBe(true);
  });

  it('staggers the twinkle like the pins, skipping the own claim', () => {
    expect(glowsOf(inputs()).every((g) => g.twinkleDelayMs === undefined)).toBe(true);
    const glows = glowsOf(inputs({ revealDistant: true, ownClaimId: 'b' }));
    expect(glows.map((g) => g.twinkleDelayMs)).toEqual([0, undefined, 150, 300]);
  });

  it.each([
    { ms: 0, opacity: 0.5, scale: 1 },
    { ms: 1600, opacity: 0.85, scale: 1.14 },
    { ms: 3200, opacity: 0.5, scale: 1 },
    { ms: 800, opacity: 0.675, scale: 1.07 },
  ])('breathes a lit halo: at $ms ms opacity $opacity, scale $scale', ({ ms, opacity, scale }) => {
    const b = breathe(ms);
    expect(b.opacity).toBeCloseTo(opacity, 3);
    expect(b.scale).toBeCloseTo(scale, 3);
  });

  it.each([
    { ms: 0, value: 1 },
    { ms: 900, value: 0.5 },
    { ms: 1100, value: 0.85 },
    { ms: 2000, value: 1 },
  ])('flickers a dim glow: at $ms ms $value', ({ ms, value }) => {
    expect(flicker(ms)).toBeCloseTo(value, 3);
  });

  it('holds every halo still at its level under reduced motion', () => {
    expect((['LIT', 'DIM', 'DARK'] as const).map((t) => haloLook(t, 1234, true))).toEqual([
      { opacity: 0.68, scale: 1 },
      { opacity: 0.46, scale: 1 },
      { opacity: 0.16, scale: 1 },
    ]);
  });

  it('twinkles in after its delay over 0.48 s', () => {
    expect([twinkle(100, 150), twinkle(150, 150), twinkle(630, 150), twinkle(5000, 150)]).toEqual([
      0, 0, 1, 1,
    ]);
    expect(twinkle(390, 150)).toBeGreaterThan(0.5);
  });

  it('centres a glow on its dot, 9 px above the claim, through the camera', () => {
    const glow = { x: 2, y: -1, tier: 'LIT' as const, dot: false };
    // Box 800 × 600, zoom 2, field moved by (10, -20) on screen.
    expect(glowCentre(glow, { zoom: 2, tx: 10, ty: -20 }, 800, 600)).toEqual({
      x: 400 + 10 + 2 * 48,
      y: 300 - 20 + 2 * (-24 - 9),
    });
  });
});
