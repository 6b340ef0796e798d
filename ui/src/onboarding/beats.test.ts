// What each beat asks of the founding and main screens.

import { describe, expect, it } from 'vitest';
import { NO_DESCENT, descentLayout } from './beats.ts';
import type { DescentBeat } from './descentPlan.ts';

const at = (beat: DescentBeat | 'done', over = {}) => ({ ...NO_DESCENT, beat, ...over });

describe('locks and layout by beat', () => {
  // pan, selection, wayfinding hidden, side panel hidden, move float hidden
  it.each([
    [1, 'founding', [false, false, true, false, false]],
    [2, 'founding', [true, false, true, true, true]],
    [4, 'founding', [false, false, true, false, false]],
    [3, 'main', [true, true, true, false, false]],
    [4, 'main', [true, true, false, true, false]],
    [5, 'main', [false, true, true, false, true]],
    [6, 'main', [false, false, false, false, false]],
  ] as const)('beat %i on the %s screen', (beat, screen, expected) => {
    const l = descentLayout(at(beat), screen);
    expect([
      l.panDisabled,
      l.selectionDisabled,
      l.wayfindingHidden,
      l.sidePanelHidden,
      l.moveFloatHidden,
    ]).toEqual(expected);
    expect(l.running).toBe(true);
  });

  it.each([
    [3, {}, { onlyLantern: true }],
    [5, {}, { onlyBuildFarmOf: true }],
    [
      6,
      { beat6Reveal: true, beat6FlashStructIdx: 0 },
      { revealStagger: true, flashStructureIdx: 0, flashBiomass: false },
    ],
    [4, {}, null],
  ] as const)('beat %i lays the homestead rail out as %o', (beat, over, hud) => {
    expect(descentLayout(at(beat, over), 'main').hud).toEqual(hud);
  });

  it.each([
    [1, {}, 'This ground is open. Take it — or drag to choose your own.', null],
    [3, {}, 'Your lantern pulses on its own — each pulse feeds your brightness.', { disabled: true }],
    [
      3,
      { beat3HeartbeatSeen: true },
      'Your lantern pulses on its own — each pulse feeds your brightness.',
      { disabled: false },
    ],
    [
      4,
      { beat4Ready: false },
      'The abyss. Other lanterns burn out there. Yours is one now.',
      { disabled: true },
    ],
    [5, {}, 'Build a kelp farm — 5 of your 10 salvage.', null],
    [6, {}, "That's the game: farms grow while you're lit. Come back tomorrow.", { disabled: false }],
  ] as const)('beat %i, %o, reads its line with "Got it" %o', (beat, over, line, gotIt) => {
    expect(descentLayout(at(beat, over), 'main').card).toEqual({
      kicker: '🏮 The guided descent',
      lines: [line],
      gotIt,
      notNow: false,
    });
  });

  it('gives beat 7 its card and dims the rail on the main screen only, and nothing once done', () => {
    const beat7 = at('done', { beat7Active: true });
    expect(descentLayout(beat7, 'main')).toMatchObject({
      running: false,
      hud: { dimExceptSelected: true, highlightExpedition: true },
      card: {
        kicker: '🌊 The guided descent',
        lines: ['A neighbor in reach.', 'Visit them — salvage for you, light for them.'],
        gotIt: null,
        notNow: true,
      },
    });
    expect(descentLayout(beat7, 'founding').card).toBeNull();
    expect(descentLayout(at('done'), 'main')).toMatchObject({ running: false, card: null, hud: null });
  });
});
