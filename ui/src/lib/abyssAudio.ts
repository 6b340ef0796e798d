// The sound of the deep behind one small handle. Sound is decoration only:
// nothing waits on it and no failure of it is shown. Until the soundscape is
// synthesised, the handle sounds nothing but keeps the player's mute choice.

import { pageStorage } from './teachHints.ts';

export interface AbyssAudioHandle {
  /** From a user gesture; idempotent. */
  start(): void;
  setMuted(muted: boolean): void;
  /** A tiny low tick for build, tend and expedition clicks. */
  thock(): void;
  /** The cue of the game's small ceremonies. */
  chime(): void;
  teardown(): void;
}

export const SOUND_KEY = 'skarrow-sound';

/** True only when the stored preference is exactly "muted". */
export function getStoredMutePreference(storage: Storage | undefined = pageStorage()): boolean {
  try {
    return storage?.getItem(SOUND_KEY) === 'muted';
  } catch {
    return false;
  }
}

export function persistMutePreference(muted: boolean, storage: Storage | undefined = pageStorage()): void {
  try {
    storage?.setItem(SOUND_KEY, muted ? 'muted' : 'on');
  } catch {
    // the choice lasts until the program ends
  }
}

const nothing = (): void => {};

/** A handle whose operations do nothing. */
export const silentHandle: AbyssAudioHandle = {
  start: nothing,
  setMuted: nothing,
  thock: nothing,
  chime: nothing,
  teardown: nothing,
};

export function createAbyssAudio(storage: Storage | undefined = pageStorage()): AbyssAudioHandle {
  let torn = false;
  return {
    ...silentHandle,
    setMuted: (muted) => {
      if (!torn) persistMutePreference(muted, storage);
    },
    teardown: () => {
      torn = true;
    },
  };
}
