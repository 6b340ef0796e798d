import { describe, expect, it } from 'vitest';
import { utcDay, type Brightness, type ClaimState } from '../engine/skarrowEngine.ts';
import {
  filledSegments,
  formatUptime,
  hbToday,
  hbWeek,
  integrityBand,
  lanternFigures,
  meterLine,
  rankByGlow,
} from './lanternFigures.ts';

const NOW = Date.UTC(2025, 2, 14, 23, 59, 59);
const TODAY = utcDay(NOW);

describe('heartbeat window', () => {
  // One beat count per day offset, distinct powers of two so any wrong day shows in the sum.
  const state = {
    heartbeatDays: {
      [TODAY - 7]: 64,
      [TODAY - 6]: 1,
      [TODAY - 3]: 2,
      [TODAY]: 4,
      [TODAY + 1]: 128,
    },
  };

  it('counts today and the six days before it, nothing older or newer', () => {
    expect(hbToday(state, NOW)).toBe(4);
    expect(hbWeek(state, NOW)).toBe(7);
  });

  it('rolls over at UTC midnight', () => {
    expect(hbToday(state, NOW + 1000)).toBe(128);
    expect(hbWeek(state, NOW + 1000)).toBe(2 + 4 + 128);
  });

  it('reads an empty record as no beats', () => {
    expect(lanternFigures({ heartbeatDays: {} }, 'DARK', NOW)).toEqual({
      hbToday: 0,
      hbWeek: 0,
      target: 8,
      next: 'DIM',
      filled: 0,
    });
  });
});

describe('heartbeat meter', () => {
  it.each<[Brightness, number, number, string]>([
    ['DARK', 4, 5, '4 of 8 beats this week — next: DIM'],
    ['DIM', 10, 4, '10 of 25 beats this week — next: LIT'],
    ['LIT', 30, 10, '30 of 25 beats this week — steady and LIT'],
    ['DARK', 0, 0, '0 of 8 beats this week — next: DIM'],
  ])('%s with %i beats fills %i segments: "%s"', (tier, week, filled, line) => {
    const figures = lanternFigures({ heartbeatDays: { [TODAY - 2]: week } }, tier, NOW);
    expect(figures.hbWeek).toBe(week);
    expect(figures.filled).toBe(filled);
    expect(meterLine(figures.hbWeek, tier)).toBe(line);
  });

  it.each([
    [2, 8, 3], // 2.5 rounds up
    [1, 8, 1], // 1.25
    [3, 8, 4], // 3.75
    [5, 8, 6], // 6.25
    [11, 25, 4], // 4.4
    [24, 25, 10], // 9.6
    [80, 8, 10],
  ])('%i of %i → %i segments', (week, target, filled) => {
    expect(filledSegments(week, target)).toBe(filled);
  });
});

describe('formatUptime', () => {
  it.each([
    [59_000, '59s'],
    [61_000, '1m 1s'],
    [3_700_000, '1h 1m'],
    [0, '0s'],
    [59_999, '59s'],
    [60_000, '1m 0s'],
    [3_600_000, '1h 0m'],
    [90_061_000, '25h 1m'],
    [-5_000, '0s'],
  ])('%i ms reads %s', (ms, text) => {
    expect(formatUptime(ms)).toBe(text);
  });
});

describe('integrityBand', () => {
  it.each([
    [20, 'good'],
    [12, 'good'],
    [11, 'warn'],
    [6, 'warn'],
    [5, 'danger'],
    [0, 'danger'],
  ])('%i half-units is %s', (integrity, band) => {
    expect(integrityBand(integrity)).toBe(band);
  });
});

describe('rankByGlow', () => {
  const state = (glow: number) => ({ glow }) as ClaimState;

  it('ranks highest glow first and keeps load order among equals', () => {
    const loaded = new Map([
      ['c', state(2)],
      ['a', state(9)],
      ['b', state(2)],
      ['d', state(0)],
      ['e', state(9)],
    ]);
    expect(rankByGlow(loaded).map(({ rank, claimId }) => `${rank}:${claimId}`)).toEqual([
      '1:a',
      '2:e',
      '3:c',
      '4:b',
      '5:d',
    ]);
  });
});
