import { describe, expect, it } from 'vitest';
import {
  chooseScreen,
  expeditionEligibility,
  holdStep,
  spacingOk,
  tierNote,
  type ScreenInputs,
} from './gameRules.ts';
import { claimState, mapClaim, structure } from './__fixtures__/gameFixtures.ts';
import { targetPrefix, utcDay } from '../engine/skarrowEngine.ts';
import { pickFlavor } from './moves.ts';

const NOW = Date.UTC(2026, 11, 15, 12);

describe('founding spot', () => {
  const world = [mapClaim('a', 0, 0), mapClaim('gone', 10, 10, { accepted: false })];
  it.each([
    [{ x: 1, y: -1 }, false],
    [{ x: 2, y: 1 }, true],
    [{ x: 0, y: 0 }, false],
    [{ x: 10, y: 10 }, true],
    [null, false],
  ])('%o is clear: %s', (spot, ok) => {
    expect(spacingOk(world, spot)).toBe(ok);
  });
});

describe('expedition eligibility', () => {
  const own = claimState('sha256:own', { header: { v: 1, kind: 'skarrow-claim', name: 'o', x: 0, y: 0 } });
  const target = 'sha256:00112233445566778899';
  const visited = { ...own, expeditionDays: { [targetPrefix(target)]: utcDay(NOW) } };
  const beacon = { ...own, structures: [structure({ kind: 'beacon' })] };
  it.each([
    ['no selection', own, null, null, false, null],
    ['the own claim', own, 'sha256:own', { x: 0, y: 0 }, false, 'you already hold this ground'],
    [
      'distance 7 against range 6',
      own,
      target,
      { x: 7, y: -3 },
      false,
      'out of reach (7 > 6) — build a beacon',
    ],
    ['distance 6', own, target, { x: -6, y: 6 }, true, null],
    ['a beacon widening the reach', beacon, target, { x: 10, y: 0 }, true, null],
    ['a claim visited today', visited, target, { x: 1, y: 1 }, false, 'visited today — return tomorrow'],
    [
      'out of reach and visited today',
      visited,
      target,
      { x: 9, y: 1 },
      false,
      'out of reach (9 > 6) — build a beacon',
    ],
  ])('%s', (_case, state, selected, pos, eligible, reason) => {
    expect(expeditionEligibility(state, selected, pos, NOW)).toEqual({ eligible, reason });
  });
});

describe('own-claim hold', () => {
  it('adopts the first state, holds five lagging polls and adopts the sixth', () => {
    expect(holdStep(false, 0, { expectedMoves: 3, counter: 4 })).toEqual({
      adopt: true,
      hold: { expectedMoves: 3, counter: 0 },
    });
    let hold = { expectedMoves: 2, counter: 0 };
    const adopted: boolean[] = [];
    for (let i = 0; i < 6; i += 1) {
      const step = holdStep(true, 1, hold);
      hold = step.hold;
      adopted.push(step.adopt);
    }
    expect(adopted).toEqual([false, false, false, false, false, true]);
    expect(holdStep(true, 2, { expectedMoves: 2, counter: 3 })).toEqual({
      adopt: true,
      hold: { expectedMoves: 2, counter: 0 },
    });
  });

  it('stops holding once a move that never landed was adopted anyway', () => {
    let hold = { expectedMoves: 2, counter: 0 };
    const adopted: boolean[] = [];
    for (let i = 0; i < 12; i += 1) {
      const step = holdStep(true, 1, hold);
      hold = step.hold;
      adopted.push(step.adopt);
    }
    expect(adopted).toEqual([false, false, false, false, false, ...Array<boolean>(7).fill(true)]);
  });
});

describe('screens', () => {
  const ready: ScreenInputs = {
    landingDismissed: true,
    hasIdentity: true,
    sponsorError: null,
    sponsored: true,
    showBloom: false,
    mapLoaded: true,
    hasOwnClaim: true,
    ownLoaded: true,
  };
  it.each([
    [{ landingDismissed: false, hasIdentity: false }, 'landing'],
    [{ hasIdentity: false }, 'lantern-search'],
    [{ sponsorError: 'x', sponsored: false }, 'sponsor-failure'],
    [{ sponsored: false }, 'kindling'],
    [{ showBloom: true, mapLoaded: false }, 'bloom'],
    [{ mapLoaded: false }, 'charting'],
    [{ hasOwnClaim: false, ownLoaded: false }, 'founding'],
    [{ ownLoaded: false }, 'homestead-loading'],
    [{}, 'main'],
  ])('%o shows %s', (change, screen) => {
    expect(chooseScreen({ ...ready, ...change })).toBe(screen);
  });
});

describe('texts', () => {
  it.each([
    ['DARK', 'DIM', 'Brighter — farms yield 1/day now.'],
    ['DIM', 'LIT', 'Brighter — farms yield 2/day now.'],
    ['DARK', 'LIT', 'Brighter — farms yield 2/day now.'],
    ['LIT', 'DARK', 'Dimmer — the abyss wears faster.'],
  ] as const)('tier change %s → %s', (before, after, note) => {
    expect(tierNote(before, after)).toBe(note);
  });

  it('picks every entry of a pool over the random range', () => {
    expect([0, 0.49, 0.5, 0.999].map((r) => pickFlavor('heartbeat', r))).toEqual([
      'The current carries your signal upward…',
      'The current carries your signal upward…',
      'Your lantern flares once, unseen in the dark…',
      'Your lantern flares once, unseen in the dark…',
    ]);
  });
});
