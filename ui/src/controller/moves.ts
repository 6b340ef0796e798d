// Every submission the player's side makes, once: its status label, the pool
// its flavour line comes from, whether the lantern pulses meanwhile, whether a
// failure reaches the banner, and the cue played at the click. The words
// themselves live with the player's other words (text/words.ts).

import type { ParsedMove } from '../engine/skarrowEngine.ts';
import { FLAVOR, MOVE_LABELS } from '../text/words.ts';

export type FlavorPool = keyof typeof FLAVOR;

export interface MoveRecord {
  label: string;
  pool: FlavorPool;
  /** The homestead's lantern pulses while it is sent. */
  lantern: boolean;
  /** A failure shows in the banner (and a success clears it); otherwise it passes silently. */
  reportsFailure: boolean;
  /** Played at the click, even when another submission is in flight. */
  cue: 'thock' | null;
}

const MOVES = {
  found: { label: MOVE_LABELS.found, pool: 'found', lantern: false, reportsFailure: true, cue: null },
  heartbeat: {
    label: MOVE_LABELS.heartbeat,
    pool: 'heartbeat',
    lantern: true,
    reportsFailure: false,
    cue: null,
  },
  harvest: {
    label: MOVE_LABELS.harvest,
    pool: 'harvest',
    lantern: false,
    reportsFailure: true,
    cue: null,
  },
  tend: { label: MOVE_LABELS.tend, pool: 'tend', lantern: false, reportsFailure: true, cue: 'thock' },
  expedition: {
    label: MOVE_LABELS.expedition,
    pool: 'expedition',
    lantern: true,
    reportsFailure: true,
    cue: 'thock',
  },
  'build farm': {
    label: MOVE_LABELS['build farm'],
    pool: 'build',
    lantern: false,
    reportsFailure: true,
    cue: 'thock',
  },
  'build storehouse': {
    label: MOVE_LABELS['build storehouse'],
    pool: 'build',
    lantern: false,
    reportsFailure: true,
    cue: 'thock',
  },
  'build beacon': {
    label: MOVE_LABELS['build beacon'],
    pool: 'build',
    lantern: false,
    reportsFailure: true,
    cue: 'thock',
  },
} as const satisfies Record<string, MoveRecord>;

/** The guided descent's first farm always reads this line of the build pool. */
export const FIRST_FARM_FLAVOR = FLAVOR.build[1];

/** The founding, or a move by its verb (a build by its kind as well). */
export function moveRecord(move: ParsedMove | 'found'): MoveRecord {
  if (move === 'found') return MOVES.found;
  return move.verb === 'build' ? MOVES[`build ${move.kind}`] : MOVES[move.verb];
}

/** The entry of a pool that a random number in [0, 1) picks. */
export function pickFlavor(pool: FlavorPool, random: number): string {
  const entries: readonly string[] = FLAVOR[pool];
  const index = Math.min(entries.length - 1, Math.max(0, Math.floor(random * entries.length)));
  return entries[index] ?? entries[0] ?? '';
}
