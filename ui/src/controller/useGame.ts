// The React side of the controller's store: a view reads the slice it shows
// through a selector and re-renders only when that slice changes (compared
// member by member). React's own selector binding of the external-store
// protocol, over the controller's getSnapshot and subscribe.

import { useSyncExternalStoreWithSelector } from 'use-sync-external-store/with-selector';
import type { GameController, GameState } from './GameController.ts';

/** Equal when both hold the same members with identical values. */
function sameMembers<T>(a: T, b: T): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  const keysA = Object.keys(a);
  if (keysA.length !== Object.keys(b).length) return false;
  return keysA.every(
    (key) =>
      Object.hasOwn(b, key) &&
      Object.is((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key]),
  );
}

/** The slice of the controller's state that `select` picks; a new render only when it changes. */
export function useGame<T>(controller: GameController, select: (s: GameState) => T): T {
  return useSyncExternalStoreWithSelector(
    controller.subscribe,
    controller.getSnapshot,
    controller.getSnapshot,
    select,
    sameMembers,
  );
}
