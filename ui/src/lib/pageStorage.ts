// The web view's local storage, where the game keeps its small preferences and
// one-time flags (descent progress, coach cards and hints, the mute choice).
// Every use guards its own reads and writes; this only finds the store.

/** The page's storage, or nothing when even reaching it fails. */
export function pageStorage(): Storage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}
