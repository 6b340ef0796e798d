// Where the player's node stands against the world, as its `get_info` says:
// solo (a world of its own), catching up to the newest keeper-signed header it
// has heard of, stalled (no block came for a while: the player may go on), or in
// step. While it catches up, founding and moves wait, so that nobody founds on
// ground that the chain, further on, already holds.

export type SyncState = 'solo' | 'catching_up' | 'stalled' | 'in_step';

export interface NodeSync {
  state: SyncState;
  height: number;
  /** The newest keeper-signed header the node has heard of; null before it has heard of one. */
  signedHeight: number | null;
}

/**
 * How soon the node is asked again, after its last answer, while it catches up: founding opens
 * at the first answer in step, so this and one answer's time must stay well within a second.
 */
export const CATCHING_UP_PROBE_MS = 500;

const STATES: readonly SyncState[] = ['solo', 'catching_up', 'stalled', 'in_step'];

/** The sync state of a `get_info` answer; null for a node that does not say (treated as in step). */
export function readSync(info: unknown): NodeSync | null {
  const sync = (info as { sync?: unknown } | null)?.sync;
  if (sync === null || typeof sync !== 'object') return null;
  const { state, height, signed_height: signed } = sync as Record<string, unknown>;
  if (!STATES.includes(state as SyncState) || typeof height !== 'number') return null;
  return { state: state as SyncState, height, signedHeight: typeof signed === 'number' ? signed : null };
}

/** True while founding and moves wait for the node. */
export function catchingUp(sync: NodeSync | null): boolean {
  return sync?.state === 'catching_up';
}
