// The one-time hints' flags in the controller's state, kept in step with their
// stored flags: read once at creation, written when a hint is given or dismissed.

import { HINT_KEYS, hasSeenHint, markHintSeen, type HintKind } from '../teach/teachHints.ts';
import type { GameStore } from './store.ts';
import type { GameState } from './state.ts';

export function readHintsSeen(storage: Storage | undefined): GameState['hintSeen'] {
  return { tend: hasSeenHint(HINT_KEYS.tend, storage), tier: hasSeenHint(HINT_KEYS.tier, storage) };
}

/** Stores the hint as seen; it stays seen for this run even when the write fails. */
export function markHint(store: GameStore, kind: HintKind): void {
  markHintSeen(HINT_KEYS[kind], store.deps.storage);
  store.set({ hintSeen: { ...store.state.hintSeen, [kind]: true } });
}
