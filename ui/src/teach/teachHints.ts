// One-time flags in the web view's local storage: "1" means seen. A store that
// cannot be read counts as seen (skip rather than nag on every start); a failed
// write is ignored, so the flag shows again next start.

export type CoachKind = 'found' | 'lantern';

export const HINT_TEND = 'skarrow-hint-tend';
export const HINT_TIER = 'skarrow-hint-tier';

/** The one-time nudges of play: the homestead's tend hint and the controller's tier-change note. */
export type HintKind = 'tend' | 'tier';
export const HINT_KEYS: Readonly<Record<HintKind, string>> = { tend: HINT_TEND, tier: HINT_TIER };
export const COACH_PREFIX = 'skarrow-coach:';

export function hasSeenHint(key: string, storage: Storage | undefined): boolean {
  if (storage === undefined) return true;
  try {
    return storage.getItem(key) === '1';
  } catch {
    return true;
  }
}

export function markHintSeen(key: string, storage: Storage | undefined): void {
  try {
    storage?.setItem(key, '1');
  } catch {
    // the hint shows again next start
  }
}

export function hasSeenCoach(kind: CoachKind, storage: Storage | undefined): boolean {
  return hasSeenHint(COACH_PREFIX + kind, storage);
}

export function markCoachSeen(kind: CoachKind, storage: Storage | undefined): void {
  markHintSeen(COACH_PREFIX + kind, storage);
}
