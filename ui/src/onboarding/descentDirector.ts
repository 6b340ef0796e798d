// The guided descent over the founding and main screens: which beat runs, what
// it locks, where the camera goes, and what completes it. Every step forward is
// driven by a click of the player's or by something the chain produced; a wait
// on the chain that takes too long pauses the descent quietly.
//
// The fields it drives live in the controller's state (`descent`); the director
// keeps only its timers and its once-per-run marks.

import {
  COST_FARM,
  START_SALVAGE,
  targetPrefix,
  utcDay,
  type ClaimState,
  type MapClaim,
} from '../lib/skarrowEngine.ts';
import { half } from '../lib/display.ts';
import { markCoachSeen } from '../lib/teachHints.ts';
import {
  DescentStore,
  claimsCentroid,
  findNearestEligibleClaim,
  findSuggestedSpot,
  resolveDescentBeat,
  type DescentBeat,
} from './descentPlan.ts';

// Timings in milliseconds; "RM" values apply under reduced motion.
export const DESCENT_PAUSE_MS = 20_000;
export const BEAT4_DWELL_MS = 1_200;
export const BEAT4_REVEAL_MS = 2_800;
export const BEAT4_REVEAL_RM_MS = 1_200;
export const BEAT5_PUFF_MS = 2_200;
export const BEAT6_FLASH_AT_MS = 1_200;
export const BEAT6_FLASH_AT_RM_MS = 600;
export const BEAT6_FLASH_STEP_MS = 900;
export const BEAT7_FLASH_MS = 1_400;

export const DESCENT_KICKER = '🏮 The guided descent';
export const BEAT7_KICKER = '🌊 The guided descent';

/** Each beat's one line on its card. */
export const BEAT_LINES: Readonly<Record<DescentBeat, string>> = {
  1: 'This ground is open. Take it — or drag to choose your own.',
  2: 'A light blooms in the lightless deep.',
  3: 'Your lantern pulses on its own — each pulse feeds your brightness.',
  4: 'The abyss. Other lanterns burn out there. Yours is one now.',
  5: `Build a kelp farm — ${half(COST_FARM)} of your ${half(START_SALVAGE)} salvage.`,
  6: "That's the game: farms grow while you're lit. Come back tomorrow.",
};

export interface DescentView {
  /** None until resolved; then the running beat, or done. */
  beat: DescentBeat | 'done' | null;
  beat7Active: boolean;
  beat7Target: MapClaim | null;
  beat3HeartbeatSeen: boolean;
  beat4Ready: boolean;
  beat4Reveal: boolean;
  beat5Puff: boolean;
  beat6Reveal: boolean;
  beat6FlashStructIdx: number | null;
  beat6FlashBiomass: boolean;
  beat7Flash: string | null;
}

export const NO_DESCENT: DescentView = {
  beat: null,
  beat7Active: false,
  beat7Target: null,
  beat3HeartbeatSeen: false,
  beat4Ready: false,
  beat4Reveal: false,
  beat5Puff: false,
  beat6Reveal: false,
  beat6FlashStructIdx: null,
  beat6FlashBiomass: false,
  beat7Flash: null,
};

/** What the director reads of the controller's state. */
export interface DescentInputs {
  descent: DescentView;
  sponsored: boolean;
  mapLoaded: boolean;
  myClaim: MapClaim | null;
  ownState: ClaimState | null;
  acceptedClaims: readonly MapClaim[];
  foundPos: { x: number; y: number } | null;
  moveStatus: unknown;
  neighborsInReach: number | null;
}

type Timer = ReturnType<typeof setTimeout>;

export interface DescentHost {
  inputs(): DescentInputs;
  /** Applies a change of the descent's fields, with other controller fields alongside. */
  update(
    descent: Partial<DescentView>,
    also?: { foundPos?: { x: number; y: number }; selectedClaimId?: string },
  ): void;
  after(ms: number, fn: () => void): Timer;
  cancel(timer: Timer): void;
  /** A camera move once the screen's map view is mounted; dropped when none is. */
  flyTo(x: number, y: number, zoom: number, ms: number): void;
  reducedMotion(): boolean;
  now(): number;
  storage: Storage | undefined;
}

export class DescentDirector {
  readonly store: DescentStore;
  private resolved = false;
  private pauseTimer: Timer | null = null;
  /** Timers that belong to the running beat and stop with it. */
  private beatTimers: Timer[] = [];
  private beat7Watch: { prefix: string; claimId: string } | null = null;
  // Once shown (or unknowable), beat 7 never comes back in this run: storage is not read again.
  private beat7Over = false;

  constructor(private readonly host: DescentHost) {
    this.store = new DescentStore(host.storage);
  }

  get running(): boolean {
    return typeof this.host.inputs().descent.beat === 'number';
  }

  get beat(): DescentBeat | 'done' | null {
    return this.host.inputs().descent.beat;
  }

  /** Follows the controller's fields: resolution, completions driven by the chain, beat 7. */
  react(): void {
    const s = this.host.inputs();
    const beat = s.descent.beat;
    if (!this.resolved && s.sponsored && s.mapLoaded && (s.myClaim === null || s.ownState !== null)) {
      this.resolved = true;
      const hasStructure = (s.ownState?.structures.length ?? 0) > 0;
      this.enter(resolveDescentBeat(this.store.getDescentProgress(), s.myClaim !== null, hasStructure));
      return;
    }
    if (beat === 2 && s.myClaim !== null) {
      this.complete(2, 3);
      return;
    }
    if (beat === 3) {
      const seen = s.ownState?.moves.some((move) => move.op === 'heartbeat') ?? false;
      if (seen !== s.descent.beat3HeartbeatSeen) this.host.update({ beat3HeartbeatSeen: seen });
    }
    if (beat === 'done' && !s.descent.beat7Active) this.maybeStartBeat7(s);
  }

  /** The "Found claim" click, after its checks passed: beat 1 ends before the submission starts. */
  foundClicked(): void {
    if (this.beat !== 1) return;
    this.store.setDescentProgress(1);
    markCoachSeen('found', this.host.storage);
    this.enter(2);
  }

  foundFailed(): void {
    if (this.beat === 2) this.pause();
  }

  /** A farm build click; true while beat 5 runs (the move then reads the descent's own line). */
  farmBuilt(): boolean {
    if (this.beat !== 5) return false;
    this.host.update({ beat5Puff: true });
    this.host.after(BEAT5_PUFF_MS, () => this.host.update({ beat5Puff: false }));
    return true;
  }

  /** An expedition click to the selected claim. */
  expeditionSent(selectedClaimId: string): void {
    const target = this.host.inputs().descent.beat7Target;
    if (!this.host.inputs().descent.beat7Active || target === null || target.claimId !== selectedClaimId)
      return;
    this.markBeat7Seen();
    this.beat7Watch = { prefix: targetPrefix(target.claimId), claimId: target.claimId };
    this.host.update({ beat7Active: false, beat7Target: null });
  }

  /** A newly adopted own state: it may complete beat 5, or show the watched expedition landed. */
  adopted(state: ClaimState): void {
    // Beat 5 asks for a structure in a poll after it began, not in the state it began with.
    if (this.beat === 5 && state.structures.length > 0) this.complete(5, 6);
    const watch = this.beat7Watch;
    if (watch === null || state.expeditionDays[watch.prefix] !== utcDay(this.host.now())) return;
    this.beat7Watch = null;
    this.host.update({ beat7Flash: watch.claimId });
    this.host.after(BEAT7_FLASH_MS, () => this.host.update({ beat7Flash: null }));
  }

  /** The card's "Got it" of beats 3, 4 and 6. */
  gotIt(): void {
    const { descent } = this.host.inputs();
    if (descent.beat === 3 && descent.beat3HeartbeatSeen) {
      this.store.setDescentProgress(3);
      markCoachSeen('lantern', this.host.storage);
      this.enter(4);
    } else if (descent.beat === 4 && descent.beat4Ready) {
      this.complete(4, 5);
    } else if (descent.beat === 6) {
      this.complete(6, 'done');
    }
  }

  skip(): void {
    if (!this.running) return;
    this.store.setDescentProgress('done');
    this.enter('done');
    const own = this.host.inputs().ownState;
    if (own !== null) this.host.flyTo(own.header.x, own.header.y, 1, this.ms(600));
  }

  declineBeat7(): void {
    if (!this.host.inputs().descent.beat7Active) return;
    this.markBeat7Seen();
    this.host.update({ beat7Active: false, beat7Target: null });
  }

  private markBeat7Seen(): void {
    this.beat7Over = true;
    this.store.markBeat7Seen();
  }

  // ---------------------------------------------------------------------------

  private ms(duration: number): number {
    return this.host.reducedMotion() ? 0 : duration;
  }

  private complete(finished: DescentBeat, next: DescentBeat | 'done'): void {
    this.store.setDescentProgress(finished);
    this.enter(next);
  }

  /** Ends this run's descent without storing anything: the next start resolves it afresh. */
  private pause(): void {
    this.enter('done');
  }

  private clearBeat(): void {
    if (this.pauseTimer !== null) this.host.cancel(this.pauseTimer);
    this.pauseTimer = null;
    for (const timer of this.beatTimers) this.host.cancel(timer);
    this.beatTimers = [];
  }

  private beatTimer(ms: number, fn: () => void): void {
    this.beatTimers.push(this.host.after(ms, fn));
  }

  private enter(beat: DescentBeat | 'done'): void {
    this.clearBeat();
    const s = this.host.inputs();
    const own = s.ownState;
    const leaving: Partial<DescentView> = {
      beat,
      beat3HeartbeatSeen: false,
      beat6FlashStructIdx: null,
      beat6FlashBiomass: false,
      beat6Reveal: false,
    };
    switch (beat) {
      case 1: {
        const positions = s.acceptedClaims.map((c) => c.header);
        const centre = claimsCentroid(positions);
        const suggested = findSuggestedSpot(positions, centre.x, centre.y);
        const spot = s.foundPos ?? suggested;
        this.host.update(leaving, s.foundPos === null ? { foundPos: suggested } : {});
        this.host.flyTo(spot.x, spot.y, 1.6, this.ms(600));
        return;
      }
      case 2: {
        this.host.update(leaving);
        this.pauseTimer = this.host.after(DESCENT_PAUSE_MS, () => this.pause());
        const spot = s.foundPos ?? { x: 0, y: 0 };
        this.host.flyTo(spot.x, spot.y, 2.2, this.ms(4_000));
        return;
      }
      case 3:
        this.host.update(leaving);
        if (own !== null) this.host.flyTo(own.header.x, own.header.y, 2.2, this.ms(200));
        return;
      case 4: {
        this.host.update({ ...leaving, beat4Ready: false, beat4Reveal: true });
        this.beatTimer(this.ms(BEAT4_DWELL_MS), () => this.host.update({ beat4Ready: true }));
        // The reveal runs its course even when the beat ends sooner.
        this.host.after(this.host.reducedMotion() ? BEAT4_REVEAL_RM_MS : BEAT4_REVEAL_MS, () =>
          this.host.update({ beat4Reveal: false }),
        );
        if (own !== null) {
          const centre = claimsCentroid(s.acceptedClaims.map((c) => c.header));
          this.host.flyTo((own.header.x + centre.x) / 2, (own.header.y + centre.y) / 2, 0.6, this.ms(1_600));
        }
        return;
      }
      case 5:
        this.host.update(leaving);
        this.pauseTimer = this.host.after(DESCENT_PAUSE_MS, () => this.pause());
        if (own !== null) this.host.flyTo(own.header.x, own.header.y, 1.4, this.ms(600));
        return;
      case 6: {
        this.host.update({ ...leaving, beat6Reveal: true });
        const at = this.host.reducedMotion() ? BEAT6_FLASH_AT_RM_MS : BEAT6_FLASH_AT_MS;
        this.beatTimer(at, () => {
          const structures = this.host.inputs().ownState?.structures ?? [];
          this.host.update({ beat6FlashStructIdx: structures.length > 0 ? structures.length - 1 : null });
        });
        this.beatTimer(at + BEAT6_FLASH_STEP_MS, () =>
          this.host.update({ beat6FlashStructIdx: null, beat6FlashBiomass: true }),
        );
        this.beatTimer(at + 2 * BEAT6_FLASH_STEP_MS, () => this.host.update({ beat6FlashBiomass: false }));
        if (own !== null) this.host.flyTo(own.header.x, own.header.y, 1, this.ms(600));
        return;
      }
      case 'done':
        this.host.update(leaving);
        return;
    }
  }

  private maybeStartBeat7(s: DescentInputs): void {
    if (s.ownState === null || s.moveStatus !== null || (s.neighborsInReach ?? 0) < 1) return;
    if (!this.beat7Over) this.beat7Over = this.store.hasSeenBeat7();
    if (this.beat7Over) return;
    const target = findNearestEligibleClaim(s.ownState, s.acceptedClaims, this.host.now());
    if (target === null) return;
    this.host.update({ beat7Active: true, beat7Target: target }, { selectedClaimId: target.claimId });
    this.host.flyTo(target.header.x, target.header.y, 1.4, this.ms(800));
  }
}
