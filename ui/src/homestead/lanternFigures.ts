// Figures the homestead rail derives from the clock and the folded states. Pure:
// the caller supplies "now", so the rail can refresh them once a second and tests
// can pin them.

import { DIM_MIN, LIT_MIN, utcDay, type Brightness, type ClaimState } from '../engine/skarrowEngine.ts';
import { roundHalfUp } from '../lib/display.ts';
import { HOMESTEAD } from '../text/words.ts';

type Heartbeats = Pick<ClaimState, 'heartbeatDays'>;

export type IntegrityBand = 'good' | 'warn' | 'danger';

export interface LanternFigures {
  hbToday: number;
  hbWeek: number;
  target: number;
  next: Brightness | null;
  /** 0..10 segments of the heartbeat meter. */
  filled: number;
}

export interface GlowRank {
  rank: number;
  claimId: string;
  state: ClaimState;
}

export const METER_SEGMENTS = 10;

function beatsOn(state: Heartbeats, day: number): number {
  return state.heartbeatDays[day] ?? 0;
}

export function hbToday(state: Heartbeats, nowMs: number): number {
  return beatsOn(state, utcDay(nowMs));
}

/** Heartbeats of the trailing seven UTC days, today included. */
export function hbWeek(state: Heartbeats, nowMs: number): number {
  const today = utcDay(nowMs);
  let sum = 0;
  for (let d = today - 6; d <= today; d++) sum += beatsOn(state, d);
  return sum;
}

/** Beats the meter counts toward: the next threshold, or LIT's once there. */
export function meterTarget(brightness: Brightness): number {
  return brightness === 'DARK' ? DIM_MIN : LIT_MIN;
}

export function nextTier(brightness: Brightness): Brightness | null {
  return brightness === 'DARK' ? 'DIM' : brightness === 'DIM' ? 'LIT' : null;
}

export function filledSegments(week: number, target: number): number {
  if (target <= 0) return week > 0 ? METER_SEGMENTS : 0;
  // Multiply before dividing so exact halves (e.g. 5 of 8 → 6.25, 2 of 8 → 2.5) stay exact.
  const raw = roundHalfUp((week * METER_SEGMENTS) / target);
  return Math.min(METER_SEGMENTS, Math.max(0, raw));
}

/** The line under the meter, e.g. "4 of 8 beats this week — next: DIM". */
export function meterLine(week: number, brightness: Brightness): string {
  return HOMESTEAD.meterLine(week, meterTarget(brightness), nextTier(brightness));
}

export function lanternFigures(state: Heartbeats, brightness: Brightness, nowMs: number): LanternFigures {
  const week = hbWeek(state, nowMs);
  const target = meterTarget(brightness);
  return {
    hbToday: hbToday(state, nowMs),
    hbWeek: week,
    target,
    next: nextTier(brightness),
    filled: filledSegments(week, target),
  };
}

export function formatUptime(ms: number): string {
  const total = Number.isFinite(ms) ? Math.max(0, Math.floor(ms / 1000)) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

/** Band of a standing structure's integrity (half-units out of 20): 60% and 30% split it. */
export function integrityBand(integrity: number): IntegrityBand {
  if (integrity >= 12) return 'good';
  if (integrity >= 6) return 'warn';
  return 'danger';
}

/** Highest glow first; equal glow keeps the order the claims were first loaded in. */
export function rankByGlow(loaded: ReadonlyMap<string, ClaimState>): GlowRank[] {
  const entries = [...loaded].map(([claimId, state], order) => ({ claimId, state, order }));
  entries.sort((a, b) => b.state.glow - a.state.glow || a.order - b.order);
  return entries.map(({ claimId, state }, i) => ({ rank: i + 1, claimId, state }));
}
