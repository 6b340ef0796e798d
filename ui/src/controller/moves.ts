// Every submission the player's side makes, once: its status label, the pool
// its flavour line comes from, whether the lantern pulses meanwhile, whether a
// failure reaches the banner, and the cue played at the click.

import type { ParsedMove } from '../engine/skarrowEngine.ts';

/** Flavour lines shown under a submission's label, one chosen at random. */
export const FLAVOR = {
  heartbeat: ['The current carries your signal upward…', 'Your lantern flares once, unseen in the dark…'],
  build: ['The seafloor accepts new stone…', 'Kelp roots test the silt…'],
  tend: ['Old timbers take a fresh seal…'],
  expedition: ["Your beacon's light finds a stranger's claim…"],
  found: ['A light blooms in the lightless deep…'],
  harvest: ['The kelp gives up what it grew…'],
} as const satisfies Record<string, readonly string[]>;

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
  found: { label: 'Founding your homestead', pool: 'found', lantern: false, reportsFailure: true, cue: null },
  heartbeat: {
    label: 'Your lantern signals into the deep',
    pool: 'heartbeat',
    lantern: true,
    reportsFailure: false,
    cue: null,
  },
  harvest: {
    label: 'Settling the harvest',
    pool: 'harvest',
    lantern: false,
    reportsFailure: true,
    cue: null,
  },
  tend: { label: 'Tending the structure', pool: 'tend', lantern: false, reportsFailure: true, cue: 'thock' },
  expedition: {
    label: 'Sending an expedition',
    pool: 'expedition',
    lantern: true,
    reportsFailure: true,
    cue: 'thock',
  },
  'build farm': {
    label: 'Building the kelp farm',
    pool: 'build',
    lantern: false,
    reportsFailure: true,
    cue: 'thock',
  },
  'build storehouse': {
    label: 'Building the storehouse',
    pool: 'build',
    lantern: false,
    reportsFailure: true,
    cue: 'thock',
  },
  'build beacon': {
    label: 'Raising the beacon',
    pool: 'build',
    lantern: false,
    reportsFailure: true,
    cue: 'thock',
  },
} as const satisfies Record<string, MoveRecord>;

/** The guided descent's first farm always reads this line (one of the build pool's). */
export const FIRST_FARM_FLAVOR: (typeof FLAVOR.build)[number] = 'Kelp roots test the silt…';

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
