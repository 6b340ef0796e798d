import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import type { MapClaim } from '../engine/skarrowEngine.ts';
import {
  acceptedCentroid,
  borderPosition,
  clampZoom,
  distantLights,
  formatDistance,
  foundingSpotAt,
  isOnScreen,
  mapPointAt,
  screenPosition,
  twinkleDelayMs,
  type BoxSize,
  type Camera,
} from './mapGeometry.ts';

const BOX: BoxSize = { width: 800, height: 600 };
const HOME: Camera = { pan: { x: 0, y: 0 }, zoom: 1 };

function claim(claimId: string, x: number, y: number, accepted = true): MapClaim {
  return {
    claimId,
    owner: `owner-${claimId}`,
    header: { v: 1, kind: 'skarrow-claim', name: claimId, x, y },
    ms: 0,
    accepted,
  };
}

describe('camera projection', () => {
  it('puts a map point at centre + zoom × (pan + 24 × point)', () => {
    const camera: Camera = { pan: { x: 24, y: -48 }, zoom: 2 };
    expect(screenPosition(1, 1, camera, BOX)).toEqual({ x: 400 + 2 * 48, y: 300 + 2 * -24 });
  });

  it('reads back the map point under any screen position', () => {
    fc.assert(
      fc.property(
        fc.integer({ min: -500, max: 500 }),
        fc.integer({ min: -500, max: 500 }),
        fc.double({ min: -2000, max: 2000, noNaN: true }),
        fc.double({ min: -2000, max: 2000, noNaN: true }),
        fc.double({ min: 0.5, max: 2.5, noNaN: true }),
        (mx, my, px, py, zoom) => {
          const camera: Camera = { pan: { x: px, y: py }, zoom };
          const s = screenPosition(mx, my, camera, BOX);
          const back = mapPointAt(s.x, s.y, camera, BOX);
          expect(back.x).toBeCloseTo(mx, 6);
          expect(back.y).toBeCloseTo(my, 6);
        },
      ),
    );
  });
});

describe('founding spot', () => {
  // Screen offsets from the centre at zoom 2 with the camera on map point (1, -1).
  const camera: Camera = { pan: { x: -24, y: 24 }, zoom: 2 };
  it.each([
    { units: 2.5, expected: 3 },
    { units: -2.5, expected: -2 },
    { units: 2.49, expected: 2 },
    { units: -2.51, expected: -3 },
    { units: -0.5, expected: 0 },
    { units: 0.2, expected: 0 },
  ])(
    'rounds $units units right of and below the camera point to $expected, halves up',
    ({ units, expected }) => {
      const off = units * 24 * 2;
      const spot = foundingSpotAt(400 + off, 300 + off, camera, BOX);
      expect(spot).toEqual({ x: 1 + expected, y: -1 + expected });
    },
  );
});

describe('on-screen test', () => {
  it.each([
    { s: { x: 20, y: 300 }, on: false },
    { s: { x: 20.01, y: 300 }, on: true },
    { s: { x: 780, y: 300 }, on: false },
    { s: { x: 779.99, y: 300 }, on: true },
    { s: { x: 400, y: 20 }, on: false },
    { s: { x: 400, y: 580 }, on: false },
    { s: { x: 400, y: 579.99 }, on: true },
  ])('$s is on screen: $on', ({ s, on }) => {
    expect(isOnScreen(s, BOX)).toBe(on);
  });
});

describe('chip placement on the inset border', () => {
  it.each([
    { name: 'straight right', s: { x: 2000, y: 300 }, pos: { x: 780, y: 300 } },
    { name: 'straight up', s: { x: 400, y: -900 }, pos: { x: 400, y: 20 } },
    // dx = 760, dy = 760: t = min(380 / 760, 280 / 760), so the vertical border wins.
    { name: 'diagonal', s: { x: 1160, y: 1060 }, pos: { x: 400 + 280, y: 580 } },
    { name: 'exactly at the centre', s: { x: 400, y: 300 }, pos: { x: 400, y: 20 } },
  ])('$name', ({ s, pos }) => {
    const p = borderPosition(s, BOX);
    expect(p.x).toBeCloseTo(pos.x, 9);
    expect(p.y).toBeCloseTo(pos.y, 9);
  });
});

describe('distant lights', () => {
  it.each([
    { pan: 76, px: 20, chipped: true },
    { pan: 77, px: 21, chipped: false },
  ])('a claim $px px from the left border is chipped: $chipped', ({ pan, chipped }) => {
    // Claim x = -19 lands at 400 + (pan - 456) px.
    const camera: Camera = { pan: { x: pan, y: 0 }, zoom: 1 };
    expect(distantLights([claim('edge', -19, 0)], null, camera, BOX)).toHaveLength(chipped ? 1 : 0);
  });

  it('keeps the four nearest off-screen claims, never the own one, ties in map order', () => {
    const claims = [
      claim('own', 40, 0),
      claim('visible', 2, 2),
      claim('refused', 30, 0, false),
      claim('far', 90, 0),
      claim('tieA', 0, -50),
      claim('near', -30, 5),
      claim('tieB', 50, 10),
      claim('mid', 0, 45),
      claim('tieC', -50, 0),
    ];
    const lights = distantLights(claims, 'own', HOME, BOX);
    expect(lights.map((l) => [l.claim.claimId, l.distance])).toEqual([
      ['near', 30],
      ['mid', 45],
      ['tieA', 50],
      ['tieB', 50],
    ]);
  });

  it('measures from the unrounded camera point, whatever the zoom', () => {
    const camera: Camera = { pan: { x: -30, y: 6 }, zoom: 0.5 }; // looks at (1.25, -0.25)
    const [light] = distantLights([claim('a', 100, 3)], null, camera, BOX);
    expect(light?.distance).toBe(98.75);
  });

  it('gives nothing while the box is unmeasured', () => {
    expect(distantLights([claim('a', 100, 0)], null, HOME, { width: 0, height: 0 })).toEqual([]);
  });
});

describe('small camera rules', () => {
  it.each([
    [3, 2.5],
    [0.2, 0.5],
    [1.6, 1.6],
  ])('zoom %d clamps to %d', (zoom, expected) => {
    expect(clampZoom(zoom)).toBe(expected);
  });

  it('centres on the unrounded mean of accepted claims only', () => {
    const claims = [claim('a', 0, 0), claim('b', 1, 5), claim('x', 100, 100, false), claim('c', 3, -1)];
    expect(acceptedCentroid(claims)).toEqual({ x: 4 / 3, y: 4 / 3 });
    expect(acceptedCentroid([claim('x', 5, 5, false)])).toBeNull();
  });

  it.each([
    [0, 0],
    [3, 450],
    [8, 1200],
    [20, 1200],
  ])('twinkle index %d waits %d ms', (i, ms) => {
    expect(twinkleDelayMs(i)).toBe(ms);
  });
});

describe('distance text', () => {
  it.each([
    [7, '7'],
    [98.75, '98.75'],
    [0.1 + 0.2, '0.30000000000000004'],
    [1.5e-7, '0.00000015'],
    [1e21, '1000000000000000000000'],
  ])('%d reads as %s', (d, text) => {
    expect(formatDistance(d)).toBe(text);
  });

  it('always reads back as the same number, in plain decimals', () => {
    fc.assert(
      fc.property(fc.double({ min: 0, max: 1e25, noNaN: true }), (d) => {
        const text = formatDistance(d);
        expect(text).toMatch(/^\d+(\.\d+)?$/);
        expect(Number(text)).toBe(d);
      }),
    );
  });
});
