// The guided descent over the founding and main screens, run from its table of
// beats (beats.ts): it resolves where a run starts, enters each beat (camera,
// timers), completes it on the event its record names, and offers beat 7.
// Every step forward is driven by a click of the player's or by something the
// chain produced; a wait on the chain that takes too long pauses the descent.
//
// The fields it drives live in the controller's state (`descent`); the director
// keeps only its timers and its once-per-run marks.

import { targetPrefix, utcDay, type ClaimState } from '../engine/skarrowEngine.ts';
import {
  DescentStore,
  findNearestEligibleClaim,
  resolveDescentBeat,
  type DescentBeat,
} from './descentPlan.ts';
import {
  BEAT5_PUFF_MS,
  BEAT7_FLASH_MS,
  BEATS,
  type BeatEntry,
  type DescentInputs,
  type DescentView,
} from './beats.ts';

export type { DescentInputs, DescentView };

type Timer = ReturnType<typeof setTimeout>;

/** What the director may ask of the controller. */
export interface DescentHost {
  inputs(): DescentInputs;
  /** Applies a change of the descent's own fields. */
  update(descent: Partial<DescentView>): void;
  /** Beat 1 offers a founding spot: taken only while the player has chosen none. */
  suggestFoundingSpot(spot: { x: number; y: number }): void;
  /** Beat 7 selects its target, as a click on its pin would. */
  select(claimId: string): void;
  /** Ending beats 1 and 3 retires the founding and lantern coach cards. */
  markCoachSeen(kind: 'found' | 'lantern'): void;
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

  /** Follows the controller's fields: resolution, the own claim that ends beat 2, beat 3's heartbeat, beat 7. */
  react(): void {
    const s = this.host.inputs();
    const beat = s.descent.beat;
    if (!this.resolved && s.sponsored && s.mapLoaded && (s.myClaim === null || s.ownState !== null)) {
      this.resolved = true;
      const hasStructure = (s.ownState?.structures.length ?? 0) > 0;
      this.enter(resolveDescentBeat(this.store.getDescentProgress(), s.myClaim !== null, hasStructure));
      return;
    }
    if (typeof beat === 'number' && BEATS[beat].completes === 'own-claim' && s.myClaim !== null) {
      this.complete(beat);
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
    const beat = this.beat;
    if (typeof beat === 'number' && BEATS[beat].completes === 'found-click') this.complete(beat);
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
    // A structure in a poll after the beat began, not in the state it began with.
    const beat = this.beat;
    if (typeof beat === 'number' && BEATS[beat].completes === 'structure' && state.structures.length > 0)
      this.complete(beat);
    const watch = this.beat7Watch;
    if (watch === null || state.expeditionDays[watch.prefix] !== utcDay(this.host.now())) return;
    this.beat7Watch = null;
    this.host.update({ beat7Flash: watch.claimId });
    this.host.after(BEAT7_FLASH_MS, () => this.host.update({ beat7Flash: null }));
  }

  /** The card's "Got it", when the running beat has one and it is enabled. */
  gotIt(): void {
    const { descent } = this.host.inputs();
    if (typeof descent.beat !== 'number') return;
    const record = BEATS[descent.beat];
    if (record.completes === 'got-it' && record.gotIt?.(descent) === true) this.complete(descent.beat);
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

  /** Stores the finished beat and begins the next (done after the last). */
  private complete(finished: DescentBeat): void {
    this.store.setDescentProgress(finished);
    // Ending beat 1 (the founding) and beat 3 (the lantern) also retire their coach cards.
    if (finished === 1) this.host.markCoachSeen('found');
    if (finished === 3) this.host.markCoachSeen('lantern');
    this.enter(finished === 6 ? 'done' : ((finished + 1) as DescentBeat));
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
    this.host.update({
      beat,
      beat3HeartbeatSeen: false,
      beat6FlashStructIdx: null,
      beat6FlashBiomass: false,
      beat6Reveal: false,
    });
    if (beat === 'done') return;
    const record = BEATS[beat];
    const host = this.host;
    const entry: BeatEntry = {
      get inputs() {
        return host.inputs();
      },
      update: (descent) => host.update(descent),
      beatTimer: (ms, fn) => this.beatTimer(ms, fn),
      after: (ms, fn) => void host.after(ms, fn),
      reducedMotion: host.reducedMotion(),
      suggestFoundingSpot: (spot) => host.suggestFoundingSpot(spot),
    };
    record.enter?.(entry);
    if (record.pauseMs !== undefined) this.pauseTimer = host.after(record.pauseMs, () => this.pause());
    const shot = record.camera(host.inputs());
    if (shot !== null) host.flyTo(shot.x, shot.y, shot.zoom, this.ms(shot.ms));
  }

  private maybeStartBeat7(s: DescentInputs): void {
    if (s.ownState === null || s.moveStatus !== null || (s.neighborsInReach ?? 0) < 1) return;
    if (!this.beat7Over) this.beat7Over = this.store.hasSeenBeat7();
    if (this.beat7Over) return;
    const target = findNearestEligibleClaim(s.ownState, s.acceptedClaims, this.host.now());
    if (target === null) return;
    this.host.update({ beat7Active: true, beat7Target: target });
    this.host.select(target.claimId);
    this.host.flyTo(target.header.x, target.header.y, 1.4, this.ms(800));
  }
}
