// Timed flags and notices: the small ceremonies that follow a change of the own
// claim (a structure ruining, the lantern changing tier, a founding, a beacon),
// each cleared by its own timer, and the notice toast that gathers messages and
// clears itself after the last one.

import type { ClaimState } from '../engine/skarrowEngine.ts';
import { STRUCTURES } from '../lib/structures.ts';
import { appendNotice, newlyRuined, tierNote } from './gameRules.ts';
import { markHint } from './hints.ts';
import type { GameStore } from './store.ts';
import { NOTICE_CLEAR_MS, RUIN_FLASH_MS, TIER_SHIFT_MS } from './state.ts';
import { ruinNotice } from '../text/words.ts';

type TimerHandle = ReturnType<typeof setTimeout>;

/** The flags that show for a while and then clear themselves. */
type TimedFlag = 'claimBloom' | 'tierShift' | 'beaconJustBuilt';

export class Flashes {
  private noticeTimer: TimerHandle | null = null;

  constructor(private readonly store: GameStore) {}

  /** Raises a flag for `ms`; a later raise does not cut or stretch an earlier one's timer. */
  flag(name: TimedFlag, ms: number): void {
    this.store.set({ [name]: true });
    this.store.after(ms, () => this.store.set({ [name]: false }));
  }

  /** Appends a message to the notice; the notice clears 6 s after its last change. */
  notice(message: string): void {
    this.store.set({ notice: appendNotice(this.store.state.notice, message) });
    if (this.noticeTimer !== null) this.store.cancel(this.noticeTimer);
    this.noticeTimer = this.store.after(NOTICE_CLEAR_MS, () => {
      this.noticeTimer = null;
      this.store.set({ notice: null });
    });
  }

  /**
   * The ruin and tier ceremonies between two adopted states of the same claim: flags raised
   * here, the notice's messages (ruin first, then the one-time tier note) and the chimes given back.
   */
  ceremonies(previous: ClaimState | null, next: ClaimState): { messages: string[]; chimes: number } {
    const messages: string[] = [];
    let chimes = 0;
    if (previous === null || previous.claimId !== next.claimId) return { messages, chimes };
    const ruined = newlyRuined(previous, next);
    const first = ruined[0];
    if (first !== undefined) {
      this.store.set({ ruinFlashIdx: new Set([...this.store.state.ruinFlashIdx, ...ruined]) });
      this.store.after(RUIN_FLASH_MS, () => {
        const left = new Set(this.store.state.ruinFlashIdx);
        for (const index of ruined) left.delete(index);
        this.store.set({ ruinFlashIdx: left });
      });
      const kind = next.structures[first]?.kind;
      if (kind !== undefined) messages.push(ruinNotice(STRUCTURES[kind].label));
      chimes += 1;
    }
    if (previous.brightness !== next.brightness) {
      this.flag('tierShift', TIER_SHIFT_MS);
      chimes += 1;
      if (!this.store.state.hintSeen.tier) {
        markHint(this.store, 'tier');
        messages.push(tierNote(previous.brightness, next.brightness));
      }
    }
    return { messages, chimes };
  }
}
