// The guided descent over the founding and main screens, run from its table of
// beats (beats.ts): it resolves where a run starts, routes each event to the
// running beat's record, and begins the next beat when one completes. Which beat
// does what is the table's; the director knows only guided beats (run in order,
// progress stored) and offered ones (begun once the descent is done, remembered
// once shown).
//
// The fields it drives live in the controller's state (`descent`); the director
// keeps only its timers and its once-per-run marks.

import type { ClaimState } from '../engine/skarrowEngine.ts';
import type { CoachKind } from '../teach/teachHints.ts';
import { DescentStore, resolveDescentBeat, type DescentBeat } from './descentPlan.ts';
import {
  BEATS,
  activeStep,
  type BeatContext,
  type BeatRecord,
  type DescentInputs,
  type DescentStep,
  type DescentView,
} from './beats.ts';

export type { DescentInputs, DescentView };

type Timer = ReturnType<typeof setTimeout>;

/** The camera when the descent is skipped: the own claim at zoom 1. */
const SKIP_ZOOM = 1;
const SKIP_MS = 600;

/** What the director may ask of the controller. */
export interface DescentHost {
  inputs(): DescentInputs;
  /** Applies a change of the descent's own fields. */
  update(descent: Partial<DescentView>): void;
  /** A beat offers a founding spot: taken only while the player has chosen none. */
  suggestFoundingSpot(spot: { x: number; y: number }): void;
  /** A beat selects a claim, as a click on its pin would. */
  select(claimId: string): void;
  /** A beat that taught what a coach card says retires that card. */
  markCoachSeen(kind: CoachKind): void;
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
  /** Timers that belong to the running beat and stop with it (the pause timer among them). */
  private beatTimers: Timer[] = [];
  /** Listeners on adopted own states that outlive the beat that set them. */
  private watchers: ((state: ClaimState) => boolean)[] = [];
  // Once shown (or unknowable), an offered beat never comes back in this run: storage is not read again.
  private readonly offeredOver = new Set<DescentStep>();

  constructor(private readonly host: DescentHost) {
    this.store = new DescentStore(host.storage);
  }

  get running(): boolean {
    return typeof this.host.inputs().descent.beat === 'number';
  }

  /** Follows the controller's fields: the start beat once, then the running beat's own watch. */
  react(): void {
    const s = this.host.inputs();
    if (!this.resolved && s.sponsored && s.mapLoaded && (s.myClaim === null || s.ownState !== null)) {
      this.resolved = true;
      const hasStructure = (s.ownState?.structures.length ?? 0) > 0;
      this.enter(resolveDescentBeat(this.store.getDescentProgress(), s.myClaim !== null, hasStructure));
      return;
    }
    const step = activeStep(s.descent);
    if (step !== null) {
      BEATS[step].onChange?.(this.context(step));
      return;
    }
    if (s.descent.beat === 'done') this.offer(s);
  }

  /** The "Found claim" click, after its checks passed. */
  foundClicked(): void {
    this.route((record, c) => record.onFoundClick?.(c));
  }

  foundFailed(): void {
    this.route((record, c) => record.onFoundFailed?.(c));
  }

  /** A farm build click; true when the running beat takes it (the move then reads the descent's own line). */
  farmBuilt(): boolean {
    let taken = false;
    this.route((record, c) => {
      taken = record.onFarmBuilt?.(c) ?? false;
    });
    return taken;
  }

  /** An expedition click to the selected claim. */
  expeditionSent(selectedClaimId: string): void {
    this.route((record, c) => record.onExpeditionSent?.(c, selectedClaimId));
  }

  /** A newly adopted own state, for the running beat and for the watches that outlived theirs. */
  adopted(state: ClaimState): void {
    this.route((record, c) => record.onAdopted?.(c, state));
    this.watchers = this.watchers.filter((watch) => !watch(state));
  }

  /** The card's "Got it"; the running beat's record completes it only while it is enabled. */
  gotIt(): void {
    this.route((record, c) => record.onGotIt?.(c));
  }

  /** The card's "not now". */
  notNow(): void {
    this.route((record, c) => record.onNotNow?.(c));
  }

  skip(): void {
    if (!this.running) return;
    this.store.setDescentProgress('done');
    this.enter('done');
    const own = this.host.inputs().ownState;
    if (own !== null) this.host.flyTo(own.header.x, own.header.y, SKIP_ZOOM, this.ms(SKIP_MS));
  }

  // ---------------------------------------------------------------------------

  private route(handle: (record: BeatRecord, c: BeatContext) => void): void {
    const step = activeStep(this.host.inputs().descent);
    if (step !== null) handle(BEATS[step], this.context(step));
  }

  private ms(duration: number): number {
    return this.host.reducedMotion() ? 0 : duration;
  }

  /** What the beat `step` may do; its completion and pause act only while it still runs. */
  private context(step: DescentStep): BeatContext {
    const host = this.host;
    const stillRunning = () => activeStep(host.inputs().descent) === step;
    return {
      get inputs() {
        return host.inputs();
      },
      update: (descent) => host.update(descent),
      beatTimer: (ms, fn) => void this.beatTimers.push(host.after(ms, fn)),
      after: (ms, fn) => void host.after(ms, fn),
      reducedMotion: () => host.reducedMotion(),
      now: () => host.now(),
      suggestFoundingSpot: (spot) => host.suggestFoundingSpot(spot),
      select: (claimId) => host.select(claimId),
      flyTo: (shot) => host.flyTo(shot.x, shot.y, shot.zoom, this.ms(shot.ms)),
      complete: () => {
        if (stillRunning()) this.complete(step);
      },
      pause: () => {
        if (stillRunning()) this.enter('done');
      },
      watchAdopted: (fn) => void this.watchers.push(fn),
    };
  }

  /** A guided beat stores its progress and hands over to the next; an offered one is marked seen and ends. */
  private complete(step: DescentStep): void {
    const record = BEATS[step];
    if (record.kind === 'offered') {
      this.offeredOver.add(step);
      record.markSeen(this.store);
      this.leave(step);
      return;
    }
    this.store.setDescentProgress(step);
    if (record.retiresCoach !== undefined) this.host.markCoachSeen(record.retiresCoach);
    this.enter(record.next);
  }

  /** Ends the running beat: its timers stop and its own fields clear. */
  private leave(step: DescentStep): void {
    for (const timer of this.beatTimers) this.host.cancel(timer);
    this.beatTimers = [];
    BEATS[step].leave?.(this.context(step));
  }

  /** Leaves the running beat and begins the guided beat `next` (done: the descent is over for this run). */
  private enter(next: DescentBeat | 'done'): void {
    const current = activeStep(this.host.inputs().descent);
    if (current !== null) this.leave(current);
    this.host.update({ beat: next });
    if (next !== 'done') this.begin(next);
  }

  private begin(step: DescentStep): void {
    const record = BEATS[step];
    const c = this.context(step);
    record.enter?.(c);
    if (record.pauseMs !== undefined) c.beatTimer(record.pauseMs, () => c.pause());
    const shot = record.camera?.(this.host.inputs()) ?? null;
    if (shot !== null) c.flyTo(shot);
  }

  /** Once the descent is done, the first offered beat that is ready and not yet seen begins. */
  private offer(s: DescentInputs): void {
    const now = this.host.now();
    for (const [key, record] of Object.entries(BEATS)) {
      const step = Number(key) as DescentStep;
      if (record.kind !== 'offered' || this.offeredOver.has(step) || !record.ready(s, now)) continue;
      if (record.seen(this.store)) {
        this.offeredOver.add(step);
        continue;
      }
      this.begin(step);
      return;
    }
  }
}
