import { describe, expect, it } from 'vitest';
import {
  DescentStore,
  claimsCentroid,
  findNearestEligibleClaim,
  findSuggestedSpot,
  parseDescentProgress,
  resolveDescentBeat,
} from './descentPlan.ts';
import { claimState, mapClaim, memoryStorage } from '../controller/__fixtures__/gameFixtures.ts';
import { utcDay } from '../engine/skarrowEngine.ts';

describe('stored progress', () => {
  it.each([
    [null, undefined],
    ['done', 'done'],
    ['1', 1],
    ['6', 6],
    ['3.0', 3],
    ['0', 'done'],
    ['7', 'done'],
    ['-2', 'done'],
    ['2.5', 'done'],
    ['four', 'done'],
    ['', 'done'],
    ['DONE', 'done'],
  ])('%j reads as %j', (text, progress) => {
    expect(parseDescentProgress(text)).toBe(progress);
  });

  it('falls back to the run’s copy when storage cannot be read or written', () => {
    const broken = new DescentStore(memoryStorage({}, true));
    expect(broken.getDescentProgress()).toBe(0);
    broken.setDescentProgress(3);
    expect(broken.getDescentProgress()).toBe(3);
    expect(broken.hasSeenBeat7()).toBe(true);
    broken.markBeat7Seen();

    const storage = memoryStorage();
    const working = new DescentStore(storage);
    working.setDescentProgress(2);
    expect(storage.getItem('skarrow-descent')).toBe('2');
    expect(new DescentStore(storage).getDescentProgress()).toBe(2);
    expect(working.hasSeenBeat7()).toBe(false);
    working.markBeat7Seen();
    expect(storage.getItem('skarrow-descent-beat7')).toBe('1');
    expect(new DescentStore(undefined).hasSeenBeat7()).toBe(true);
  });
});

describe('resolving the start beat', () => {
  it.each([
    [0, false, false, 1],
    [0, true, false, 3],
    [0, true, true, 3],
    [1, false, false, 2],
    [1, true, false, 3],
    [2, true, false, 3],
    [3, true, false, 4],
    [4, true, false, 5],
    [4, true, true, 6],
    [5, true, true, 6],
    [6, true, true, 'done'],
    ['done', false, false, 'done'],
  ] as const)('stored %j, claim %s, structure %s: %j', (stored, claim, structure, beat) => {
    expect(resolveDescentBeat(stored, claim, structure)).toBe(beat);
  });
});

describe('the suggested spot', () => {
  it.each([
    ['an empty sea', [], 0, 0, { x: 0, y: 0 }],
    ['a claim on the origin', [{ x: 0, y: 0 }], 0, 0, { x: -2, y: -2 }],
    ['an open centre, rounded halves up', [{ x: 9, y: 9 }], 2.5, -2.5, { x: 3, y: -2 }],
    [
      'a taken row above',
      [
        { x: 0, y: 0 },
        { x: -2, y: -2 },
        { x: 0, y: -3 },
        { x: 2, y: -2 },
      ],
      0,
      0,
      { x: -2, y: 2 },
    ],
  ])('%s', (_case, existing, cx, cy, spot) => {
    expect(findSuggestedSpot(existing, cx, cy)).toEqual(spot);
  });

  it('walks each ring top and bottom first, then the sides', () => {
    // The origin's claim closes ring 1; the four claims beyond close ring 2's top and bottom rows.
    const claims = [
      { x: 0, y: 0 },
      { x: -1, y: -3 },
      { x: 2, y: -3 },
      { x: -1, y: 3 },
      { x: 2, y: 3 },
    ];
    expect(findSuggestedSpot(claims, 0, 0)).toEqual({ x: -2, y: -1 });
    expect(findSuggestedSpot(claims.slice(0, 3), 0, 0)).toEqual({ x: -2, y: 2 });
  });

  it.each([
    [2.5, -2.5, { x: 3, y: -2 }],
    [0.49999999999999994, -0.49999999999999994, { x: 0, y: 0 }],
  ])('centres an empty map on (%d, %d) rounded halves up', (cx, cy, spot) => {
    expect(findSuggestedSpot([], cx, cy)).toEqual(spot);
  });

  it('averages positions without rounding', () => {
    expect(
      claimsCentroid([
        { x: 1, y: 2 },
        { x: 2, y: -3 },
      ]),
    ).toEqual({ x: 1.5, y: -0.5 });
    expect(claimsCentroid([])).toEqual({ x: 0, y: 0 });
  });
});

describe('the first expedition’s target', () => {
  const NOW = Date.UTC(2026, 11, 15, 9);
  const own = claimState('sha256:own');
  it.each([
    [
      'the earlier of two at the same distance',
      [mapClaim('sha256:b', 3, 0), mapClaim('sha256:a', 0, -3)],
      'sha256:b',
    ],
    ['the nearer one', [mapClaim('sha256:b', 5, 0), mapClaim('sha256:a', 1, 1)], 'sha256:a'],
    ['none out of reach', [mapClaim('sha256:far', 7, 0)], null],
    ['never the own claim', [mapClaim('sha256:own', 0, 0)], null],
    ['none visited today', [mapClaim('sha256:seen000000000000', 1, 0)], null],
  ])('%s', (_case, claims, expected) => {
    const state = { ...own, expeditionDays: { seen000000000000: utcDay(NOW) } };
    expect(findNearestEligibleClaim(state, claims, NOW)?.claimId ?? null).toBe(expected);
  });
});
