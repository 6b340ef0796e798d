// The hints' flags in the controller's state. The one-time hints (tend, tier)
// keep theirs in step with the stored flags: read once at creation, written when
// a hint is given or dismissed. The full-stores hints store nothing: each shows
// while its stock sits at its cap, and the first drop below the cap after that
// retires it for the run (a player who has seen it spend once has learnt what it says).

import { HINT_KEYS, hasSeenHint, markHintSeen, type HintKind } from '../teach/teachHints.ts';
import type { ClaimState, Projection } from '../engine/skarrowEngine.ts';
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

/** One resource's full-stores hint. */
export interface FullStoresHint {
  shown: boolean;
  /** The stock has been at its cap since the hint began. */
  seenFull: boolean;
  retired: boolean;
}

export type StoredResource = 'salvage' | 'biomass';

export const NO_FULL_STORES_HINT: FullStoresHint = { shown: false, seenFull: false, retired: false };

/** The hint after the stock is seen at `stock` against `cap`. */
export function fullStoresStep(hint: FullStoresHint, stock: number, cap: number): FullStoresHint {
  if (hint.retired) return hint;
  if (stock >= cap) return { shown: true, seenFull: true, retired: false };
  return hint.seenFull ? { shown: false, seenFull: true, retired: true } : NO_FULL_STORES_HINT;
}

/** Both hints after an adoption: salvage as banked, biomass as projected. */
export function fullStoresAfter(
  hints: Readonly<Record<StoredResource, FullStoresHint>>,
  own: ClaimState,
  view: Projection,
): Record<StoredResource, FullStoresHint> {
  return {
    salvage: fullStoresStep(hints.salvage, own.salvage, own.capSalvage),
    biomass: fullStoresStep(hints.biomass, view.biomass, own.capBiomass),
  };
}
