// The one owner of the interface's state. It boots the game against the
// player's node (where it is, whether it answers, whose identity it holds,
// whether that identity is sponsored), keeps three pictures of the world current
// by polling (the map, the own claim, the selected claim), carries the player's
// submissions and heartbeats, and says which screen shows. Views read its
// snapshot and report gestures through its methods.
//
// The clock, the timers, the chain layer, the node transport, the audio handle
// and the storage are handed in, so every rule here runs without a DOM.

import type { NodeIdentity, RpcAuth } from '../lib/nodeRpc.ts';
import type { LoadedClaim } from '../lib/skarrowNet.ts';
import {
  HB_CAP_PER_DAY,
  chebyshev,
  formatMove,
  project,
  targetPrefix,
  utcDay,
  type ClaimState,
  type MapClaim,
  type ParsedMove,
  type Projection,
  type StructureKind,
} from '../lib/skarrowEngine.ts';
import type { AbyssAudioHandle } from '../lib/abyssAudio.ts';
import {
  HINT_TIER,
  hasSeenCoach,
  hasSeenHint,
  markCoachSeen,
  markHintSeen,
  type CoachKind,
} from '../lib/teachHints.ts';
import { DescentDirector } from '../onboarding/descentDirector.ts';
import { NO_DESCENT, descentLayout, type DescentLayout, type DescentView } from '../onboarding/beats.ts';
import type { DescentBeat } from '../onboarding/descentPlan.ts';
import {
  NAME_MAX_LENGTH,
  appendNotice,
  chooseScreen,
  countNeighborsInReach,
  expeditionEligibility,
  findMyClaim,
  NO_HOLD,
  holdStep,
  newlyRuined,
  outcomeMessage,
  spacingOk,
  tierNote,
  type Hold,
  type Screen,
} from './gameRules.ts';
import { FIRST_FARM_FLAVOR, moveRecord, pickFlavor, type MoveRecord } from './moves.ts';
import { STRUCTURES } from '../lib/structures.ts';

// Periods and holds, in wall-clock milliseconds.
export const PROBE_MS = 20_000;
export const IDENTITY_RETRY_MS = 4_000;
export const MAP_POLL_MS = 30_000;
export const OWN_POLL_MS = 5_000;
export const SELECTED_POLL_MS = 10_000;
export const HEARTBEAT_CHECK_MS = 600_000;
/** Least time from the last accepted heartbeat to the next (4 hours). */
export const HEARTBEAT_INTERVAL_MS = 14_400_000;
export const NOTICE_CLEAR_MS = 6_000;
export const CLAIM_BLOOM_MS = 2_200;
export const RUIN_FLASH_MS = 1_200;
export const TIER_SHIFT_MS = 1_600;
export const BEACON_RING_MS = 3_000;
/** Identity failures after which the long "no lantern answers" line shows. */
export const IDENTITY_QUIET_AFTER = 4;

export const TEXT = {
  identityQuiet:
    'The deep is quiet — no lantern answers. If you opened The Skarrow from the launcher, make sure Nautiline is running. Still listening…',
  identitySlow: 'the lantern is slow to answer…',
  checkingAccess: 'Checking your access…',
  sponsorshipFailed: 'sponsorship failed',
  depthsFlicker: 'the depths flicker — reconnecting…',
  foundFailed: 'the ground would not hold — try again',
  moveFailed: 'the depths swallowed that signal — try again',
  ruinPrefix: 'the abyss takes the ',
} as const;

export interface MoveStatus {
  label: string;
  flavor: string;
}

export type { DescentBeat, DescentView };

export interface GameState {
  // boot
  auth: RpcAuth | null;
  connected: boolean;
  identity: NodeIdentity | null;
  identityError: string | null;
  sponsored: boolean;
  sponsorPhase: string | null;
  sponsorError: string | null;
  sponsorRunning: boolean;
  sponsorRetryTick: number;
  showBloom: boolean;
  landingDismissed: boolean;
  sessionStartMs: number;
  // world
  mapClaims: readonly MapClaim[];
  mapLoaded: boolean;
  ownState: ClaimState | null;
  /** The own state projected to the moment it was adopted. */
  view: Projection | null;
  loadedStates: ReadonlyMap<string, ClaimState>;
  selectedClaimId: string | null;
  // player actions
  foundName: string;
  foundPos: { x: number; y: number } | null;
  moveStatus: MoveStatus | null;
  lanternPulse: boolean;
  error: string | null;
  netError: string | null;
  notice: string | null;
  claimBloom: boolean;
  ruinFlashIdx: ReadonlySet<number>;
  tierShift: boolean;
  beaconJustBuilt: boolean;
  beaconHover: boolean;
  // interface
  showHelp: boolean;
  coachTick: number;
  coachKind: CoachKind | null;
  lastCoachKind: CoachKind | null;
  soundMuted: boolean;
  descent: DescentView;
  // derived
  screen: Screen;
  /** What the running descent beat (or beat 7) asks of the screen shown. */
  descentLayout: DescentLayout;
  myClaim: MapClaim | null;
  acceptedClaims: readonly MapClaim[];
  neighborsInReach: number | null;
  selectedEntry: MapClaim | null;
  selectedState: ClaimState | null;
  selectedDist: number | null;
  rangeRingVisible: boolean;
  spacingOk: boolean;
  expeditionEligible: boolean;
  expeditionReason: string | null;
  busy: boolean;
}

/** The chain calls the controller makes; the game chain layer gives the real ones. */
export interface ChainCalls {
  resolveAuth(): Promise<RpcAuth>;
  probe(auth: RpcAuth): Promise<unknown>;
  nodeIdentity(auth: RpcAuth): Promise<NodeIdentity>;
  ensureSkarrowSponsored(
    auth: RpcAuth,
    identity: NodeIdentity,
    onPhase: (phase: string) => void,
  ): Promise<void>;
  listClaims(auth: RpcAuth): Promise<MapClaim[]>;
  loadClaim(auth: RpcAuth, claimId: string): Promise<Pick<LoadedClaim, 'state'>>;
  requestClaimContent(auth: RpcAuth, claimId: string): Promise<void>;
  foundClaim(auth: RpcAuth, identity: NodeIdentity, name: string, x: number, y: number): Promise<unknown>;
  submitSkarrowMove(auth: RpcAuth, identity: NodeIdentity, claimId: string, body: string): Promise<string>;
}

type TimerHandle = ReturnType<typeof setTimeout>;

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle): void;
}

export interface ControllerDeps {
  chain: ChainCalls;
  clock: Clock;
  audio: AbyssAudioHandle;
  /** The stored mute choice, read once at creation. */
  soundMuted: boolean;
  /** Where one-time flags live; nothing when storage is unavailable. */
  storage: Storage | undefined;
  /** A number in [0, 1) for flavour choice. */
  random(): number;
  /** The platform's reduce-motion preference, asked at each use. */
  reducedMotion(): boolean;
}

/** The camera of the mounted map view. */
export interface MapCamera {
  flyTo(mapX: number, mapY: number, zoom: number, ms: number): void;
}

/** The system clock and timers. */
export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle),
};

function messageOf(error: unknown): string | null {
  if (error instanceof Error && error.message !== '') return error.message;
  if (typeof error === 'string' && error !== '') return error;
  return null;
}

/** A repeating task: runs at once, then every period until stopped. */
interface Poll {
  stop(): void;
}

export class GameController {
  private state: GameState;
  private readonly listeners = new Set<() => void>();
  private readonly timers = new Set<TimerHandle>();
  private destroyed = false;
  private started = false;
  private camera: MapCamera | null = null;
  private readonly descentDirector: DescentDirector;

  // Settling: a change made while the controller reacts to another is folded into one emission.
  private settling = false;
  private dirty = false;

  // Boot
  private probe: Poll | null = null;
  private identityStarted = false;
  private identityFailures = 0;
  private sponsorTickStarted = -1;
  private phaseSeen = false;
  private mapPoll: Poll | null = null;
  private gestureSeen = false;

  // Own claim
  private ownPoll: Poll | null = null;
  private ownPollKey: string | null | undefined = undefined;
  private hold: Hold = NO_HOLD;

  // Selected claim
  private selectedPoll: Poll | null = null;
  private selectedKey: string | null = null;
  private selectionGeneration = 0;

  // Heartbeats
  private heartbeatPoll: Poll | null = null;

  // Submissions
  private busyFlag = false;
  private readonly ownSubmitted = new Set<string>();
  private readonly notified = new Set<string>();
  private noticeTimer: TimerHandle | null = null;

  // Derivation memo
  private memo: {
    mapClaims?: readonly MapClaim[];
    identity?: NodeIdentity | null;
    ownState?: ClaimState | null;
    myClaim: MapClaim | null;
    accepted: readonly MapClaim[];
    neighbors: number | null;
  } = { myClaim: null, accepted: [], neighbors: null };

  constructor(private readonly deps: ControllerDeps) {
    const base = {
      auth: null,
      connected: false,
      identity: null,
      identityError: null,
      sponsored: false,
      sponsorPhase: null,
      sponsorError: null,
      sponsorRunning: false,
      sponsorRetryTick: 0,
      showBloom: false,
      landingDismissed: false,
      sessionStartMs: deps.clock.now(),
      mapClaims: [],
      mapLoaded: false,
      ownState: null,
      view: null,
      loadedStates: new Map<string, ClaimState>(),
      selectedClaimId: null,
      foundName: '',
      foundPos: null,
      moveStatus: null,
      lanternPulse: false,
      error: null,
      netError: null,
      notice: null,
      claimBloom: false,
      ruinFlashIdx: new Set<number>(),
      tierShift: false,
      beaconJustBuilt: false,
      beaconHover: false,
      showHelp: false,
      coachTick: 0,
      soundMuted: deps.soundMuted,
      descent: NO_DESCENT,
    } satisfies Omit<GameState, keyof Derived>;
    this.state = { ...base, ...this.derive(base) };
    this.descentDirector = new DescentDirector({
      inputs: () => this.state,
      update: (descent) => this.set({ descent: { ...this.state.descent, ...descent } }),
      suggestFoundingSpot: (spot) => {
        if (this.state.foundPos === null) this.set({ foundPos: spot });
      },
      select: (claimId) => this.set({ selectedClaimId: claimId }),
      after: (ms, fn) => this.after(ms, fn),
      cancel: (timer) => this.cancel(timer),
      // A beat may begin in the same change that mounts its screen's map; the move waits for the mount.
      flyTo: (x, y, zoom, ms) => void this.after(0, () => this.camera?.flyTo(x, y, zoom, ms)),
      reducedMotion: () => deps.reducedMotion(),
      now: () => deps.clock.now(),
      storage: deps.storage,
    });
  }

  // ---------------------------------------------------------------------------
  // Store protocol (React's useSyncExternalStore)

  getSnapshot = (): GameState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Boot step 1: ask where the node is; everything else follows from the answers. */
  start(): void {
    if (this.started || this.destroyed) return;
    this.started = true;
    this.deps.chain.resolveAuth().then(
      (auth) => this.set({ auth }),
      () => {
        // Resolution never fails; a broken one leaves the game on the landing screens.
      },
    );
  }

  /** Stops every timer and poll and silences the audio. */
  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    for (const poll of [this.probe, this.mapPoll, this.ownPoll, this.selectedPoll, this.heartbeatPoll])
      poll?.stop();
    for (const handle of this.timers) this.deps.clock.clearTimeout(handle);
    this.timers.clear();
    this.listeners.clear();
    this.deps.audio.teardown();
  }

  // ---------------------------------------------------------------------------
  // Gestures

  /** The first click anywhere in the window may start sound. */
  firstGesture(): void {
    if (this.gestureSeen) return;
    this.gestureSeen = true;
    this.deps.audio.start();
  }

  pressPlay(): void {
    this.deps.audio.start();
    this.set({ landingDismissed: true });
  }

  retrySponsorship(): void {
    this.set({ sponsorError: null, sponsorRetryTick: this.state.sponsorRetryTick + 1 });
  }

  endBloom(): void {
    if (this.state.showBloom) this.set({ showBloom: false });
  }

  selectClaim(claimId: string): void {
    this.set({ selectedClaimId: this.state.selectedClaimId === claimId ? null : claimId });
  }

  openHelp(): void {
    this.set({ showHelp: true });
  }

  closeHelp(): void {
    this.set({ showHelp: false });
  }

  toggleMute(): void {
    const muted = !this.state.soundMuted;
    this.deps.audio.setMuted(muted);
    this.set({ soundMuted: muted });
  }

  setFoundName(name: string): void {
    this.set({ foundName: name.slice(0, NAME_MAX_LENGTH) });
  }

  pickFoundingSpot(x: number, y: number): void {
    this.set({ foundPos: { x, y } });
  }

  setBeaconHover(hovering: boolean): void {
    if (this.state.beaconHover !== hovering) this.set({ beaconHover: hovering });
  }

  /** The descent card's "Got it". */
  descentGotIt(): void {
    this.descentDirector.gotIt();
  }

  skipDescent(): void {
    this.descentDirector.skip();
  }

  /** Beat 7's "not now". */
  declineBeat7(): void {
    this.descentDirector.declineBeat7();
  }

  /** A coach card's "Got it": never again for that kind, and choose anew. */
  dismissCoach(kind: CoachKind): void {
    markCoachSeen(kind, this.deps.storage);
    this.set({ coachTick: this.state.coachTick + 1 });
  }

  /** The mounted map view's camera, or none when no map is mounted. */
  attachCamera(camera: MapCamera | null): void {
    this.camera = camera;
  }

  /** Camera requests are dropped while no map view is mounted. */
  flyTo(mapX: number, mapY: number, zoom: number, ms: number): void {
    this.camera?.flyTo(mapX, mapY, zoom, ms);
  }

  // ---------------------------------------------------------------------------
  // Player actions

  /** Founds a claim at the chosen spot under the typed name. */
  async onFound(): Promise<void> {
    const s = this.state;
    const name = s.foundName.trim();
    if (s.auth === null || s.identity === null || s.foundPos === null || !s.spacingOk || name === '') return;
    if (this.busyFlag) return;
    this.busyFlag = true;
    this.descentDirector.foundClicked();
    this.set({ moveStatus: this.status(moveRecord('found')) });
    try {
      await this.deps.chain.foundClaim(s.auth, s.identity, name, s.foundPos.x, s.foundPos.y);
      await this.refreshMap();
      if (this.destroyed) return;
      this.set({ error: null, claimBloom: true });
      this.after(CLAIM_BLOOM_MS, () => this.set({ claimBloom: false }));
      this.deps.audio.chime();
    } catch (error) {
      this.set({ error: messageOf(error) ?? TEXT.foundFailed });
      this.descentDirector.foundFailed();
    } finally {
      this.busyFlag = false;
      this.set({ moveStatus: null });
    }
  }

  onBuild(kind: StructureKind): Promise<void> {
    const move = { verb: 'build', kind } as const;
    this.cue(move);
    if (kind === 'beacon') {
      this.set({ beaconJustBuilt: true });
      this.after(BEACON_RING_MS, () => this.set({ beaconJustBuilt: false }));
    }
    const guided = kind === 'farm' && this.state.myClaim !== null && this.descentDirector.farmBuilt();
    return this.submit(move, guided ? FIRST_FARM_FLAVOR : null);
  }

  onTend(index: number): Promise<void> {
    const move = { verb: 'tend', index } as const;
    this.cue(move);
    return this.submit(move);
  }

  onHarvest(): Promise<void> {
    return this.submit({ verb: 'harvest' });
  }

  async onExpedition(): Promise<void> {
    const s = this.state;
    if (s.selectedClaimId === null) return;
    const targetId = s.selectedClaimId;
    const target = s.selectedEntry?.header ?? s.selectedState?.header;
    const move = {
      verb: 'expedition',
      target: targetPrefix(targetId),
      tx: target?.x ?? 0,
      ty: target?.y ?? 0,
    } as const;
    this.cue(move);
    if (target === undefined) return;
    const submitted = this.submit(move);
    if (s.auth !== null) this.deps.chain.requestClaimContent(s.auth, targetId).catch(() => {});
    this.descentDirector.expeditionSent(targetId);
    return submitted;
  }

  /** Sends a heartbeat when one is due: four hours after the last accepted one, under the day's cap. */
  async heartbeatTick(): Promise<void> {
    const s = this.state;
    if (s.auth === null || s.identity === null || s.myClaim === null || s.ownState === null || this.busyFlag)
      return;
    const now = this.deps.clock.now();
    if ((s.ownState.heartbeatDays[utcDay(now)] ?? 0) >= HB_CAP_PER_DAY) return;
    let last = -Infinity;
    for (const move of s.ownState.moves) {
      if (move.op === 'heartbeat' && move.outcome === 'ok' && move.ms > last) last = move.ms;
    }
    if (now - last < HEARTBEAT_INTERVAL_MS) return;
    return this.submit({ verb: 'heartbeat' });
  }

  private cue(move: ParsedMove): void {
    if (moveRecord(move).cue === 'thock') this.deps.audio.thock();
  }

  /**
   * The one submission in flight: mines, signs and sends a move on the own claim, then sets
   * the hold's target. Its record says whether the lantern pulses and whether a failure
   * reaches the banner (a success then clears it).
   */
  private async submit(move: ParsedMove, flavor: string | null = null): Promise<void> {
    const s = this.state;
    if (s.auth === null || s.identity === null || s.myClaim === null || this.busyFlag) return;
    const record = moveRecord(move);
    this.busyFlag = true;
    this.set({ moveStatus: this.status(record, flavor), ...(record.lantern ? { lanternPulse: true } : {}) });
    try {
      const id = await this.deps.chain.submitSkarrowMove(
        s.auth,
        s.identity,
        s.myClaim.claimId,
        formatMove(move),
      );
      this.ownSubmitted.add(id);
      this.hold = { ...this.hold, expectedMoves: (this.state.ownState?.moves.length ?? 0) + 1 };
      if (record.reportsFailure) this.set({ error: null });
    } catch (error) {
      if (record.reportsFailure) this.set({ error: messageOf(error) ?? TEXT.moveFailed });
    } finally {
      this.busyFlag = false;
      this.set({ moveStatus: null, ...(record.lantern ? { lanternPulse: false } : {}) });
    }
  }

  private status(record: MoveRecord, flavor: string | null = null): MoveStatus {
    return { label: record.label, flavor: flavor ?? pickFlavor(record.pool, this.deps.random()) };
  }

  // ---------------------------------------------------------------------------
  // Polls

  /** Reloads the map list; a failure shows as the network banner and keeps the last list. */
  async refreshMap(): Promise<void> {
    const auth = this.state.auth;
    if (auth === null || this.destroyed) return;
    try {
      const claims = await this.deps.chain.listClaims(auth);
      this.set({ mapClaims: claims, mapLoaded: true, netError: null });
    } catch (error) {
      this.set({ netError: messageOf(error) ?? TEXT.depthsFlicker });
    }
  }

  private async refreshOwn(claimId: string): Promise<void> {
    const auth = this.state.auth;
    if (auth === null) return;
    let loaded: Pick<LoadedClaim, 'state'>;
    try {
      loaded = await this.deps.chain.loadClaim(auth, claimId);
    } catch (error) {
      if (this.ownPollKey === claimId) this.set({ netError: messageOf(error) ?? TEXT.depthsFlicker });
      return;
    }
    // A result for a claim that is no longer the player's would show the wrong homestead.
    if (this.ownPollKey !== claimId) return;
    const step = holdStep(this.state.ownState !== null, loaded.state.moves.length, this.hold);
    this.hold = step.hold;
    if (step.adopt) this.adoptOwn(loaded.state);
    else this.set({ netError: null });
  }

  private adoptOwn(next: ClaimState): void {
    const previous = this.state.ownState;
    const loadedStates = new Map(this.state.loadedStates);
    loadedStates.set(next.claimId, next);
    const messages: string[] = [];
    for (const move of next.moves) {
      if (!this.ownSubmitted.has(move.contentId) || this.notified.has(move.contentId)) continue;
      this.notified.add(move.contentId);
      const message = outcomeMessage(move.outcome);
      if (message !== null) messages.push(message);
    }
    const patch: Partial<GameState> = {
      ownState: next,
      view: project(next, this.deps.clock.now()),
      loadedStates,
      netError: null,
    };
    let chimes = 0;
    if (previous !== null && previous.claimId === next.claimId) {
      const ruined = newlyRuined(previous, next);
      const first = ruined[0];
      if (first !== undefined) {
        patch.ruinFlashIdx = new Set([...this.state.ruinFlashIdx, ...ruined]);
        this.after(RUIN_FLASH_MS, () => {
          const left = new Set(this.state.ruinFlashIdx);
          for (const index of ruined) left.delete(index);
          this.set({ ruinFlashIdx: left });
        });
        const kind = next.structures[first]?.kind;
        if (kind !== undefined) messages.push(TEXT.ruinPrefix + STRUCTURES[kind].label);
        chimes += 1;
      }
      if (previous.brightness !== next.brightness) {
        patch.tierShift = true;
        this.after(TIER_SHIFT_MS, () => this.set({ tierShift: false }));
        chimes += 1;
        if (!hasSeenHint(HINT_TIER, this.deps.storage)) {
          markHintSeen(HINT_TIER, this.deps.storage);
          messages.push(tierNote(previous.brightness, next.brightness));
        }
      }
    }
    this.set(patch);
    this.descentDirector.adopted(next);
    for (const message of messages) this.addNotice(message);
    for (let i = 0; i < chimes; i += 1) this.deps.audio.chime();
    // The first check usually ran before the own state was known.
    if (previous === null) void this.heartbeatTick();
  }

  private addNotice(message: string): void {
    this.set({ notice: appendNotice(this.state.notice, message) });
    if (this.noticeTimer !== null) this.cancel(this.noticeTimer);
    this.noticeTimer = this.after(NOTICE_CLEAR_MS, () => {
      this.noticeTimer = null;
      this.set({ notice: null });
    });
  }

  // ---------------------------------------------------------------------------
  // Reacting to changes: each condition starts or stops its own task.

  private set(patch: Partial<GameState>): void {
    if (this.destroyed) return;
    const next = { ...this.state, ...patch };
    this.state = { ...next, ...this.derive(next) };
    this.dirty = true;
    if (this.settling) return;
    this.settling = true;
    try {
      while (this.dirty) {
        this.dirty = false;
        this.react();
      }
    } finally {
      this.settling = false;
    }
    for (const listener of [...this.listeners]) listener();
  }

  private react(): void {
    const s = this.state;
    if (s.auth !== null && this.probe === null) this.probe = this.poll(PROBE_MS, () => this.runProbe());
    if (s.auth !== null && s.identity === null && !this.identityStarted) {
      this.identityStarted = true;
      this.attemptIdentity();
    }
    if (
      s.auth !== null &&
      s.identity !== null &&
      !s.sponsored &&
      !s.sponsorRunning &&
      this.sponsorTickStarted !== s.sponsorRetryTick
    ) {
      this.startSponsorship(s.auth, s.identity, s.sponsorRetryTick);
    }
    if (s.auth !== null && s.sponsored && this.mapPoll === null) {
      this.mapPoll = this.poll(MAP_POLL_MS, () => this.refreshMap());
    }
    const ownKey = s.myClaim?.claimId ?? null;
    if (ownKey !== this.ownPollKey) {
      this.ownPoll?.stop();
      this.ownPoll = null;
      this.ownPollKey = ownKey;
      if (ownKey === null) {
        if (this.state.ownState !== null) this.set({ ownState: null, view: null });
      } else {
        this.hold = NO_HOLD;
        if (this.state.ownState !== null && this.state.ownState.claimId !== ownKey) {
          this.set({ ownState: null, view: null });
        }
        this.ownPoll = this.poll(OWN_POLL_MS, () => this.refreshOwn(ownKey));
      }
    }
    const selectedKey = s.auth !== null ? s.selectedClaimId : null;
    if (selectedKey !== this.selectedKey) {
      this.selectedPoll?.stop();
      this.selectedPoll = null;
      this.selectedKey = selectedKey;
      this.selectionGeneration += 1;
      if (selectedKey !== null && s.auth !== null) this.watchSelected(s.auth, selectedKey);
    }
    const heartbeatsDue = s.auth !== null && s.identity !== null && s.myClaim !== null;
    if (heartbeatsDue && this.heartbeatPoll === null) {
      this.heartbeatPoll = this.poll(HEARTBEAT_CHECK_MS, () => this.heartbeatTick());
    } else if (!heartbeatsDue && this.heartbeatPoll !== null) {
      this.heartbeatPoll.stop();
      this.heartbeatPoll = null;
    }
    // Not during construction: the director is made after the first state.
    this.descentDirector?.react();
  }

  private runProbe(): Promise<void> {
    const auth = this.state.auth;
    if (auth === null) return Promise.resolve();
    return this.deps.chain.probe(auth).then(
      () => this.set({ connected: true }),
      () => this.set({ connected: false }),
    );
  }

  private attemptIdentity(): void {
    const auth = this.state.auth;
    if (auth === null || this.destroyed) return;
    this.deps.chain.nodeIdentity(auth).then(
      (identity) => this.set({ identity, identityError: null }),
      (error: unknown) => {
        this.identityFailures += 1;
        this.set({
          identityError:
            this.identityFailures >= IDENTITY_QUIET_AFTER
              ? TEXT.identityQuiet
              : (messageOf(error) ?? TEXT.identitySlow),
        });
        this.after(IDENTITY_RETRY_MS, () => this.attemptIdentity());
      },
    );
  }

  private startSponsorship(auth: RpcAuth, identity: NodeIdentity, tick: number): void {
    this.sponsorTickStarted = tick;
    this.phaseSeen = false;
    this.set({ sponsorRunning: true, sponsorPhase: TEXT.checkingAccess, sponsorError: null });
    this.deps.chain
      .ensureSkarrowSponsored(auth, identity, (phase) => {
        this.phaseSeen = true;
        this.set({ sponsorPhase: phase });
      })
      .then(
        () => {
          const bloom = this.phaseSeen;
          // The bloom is raised with the sponsorship so no later screen shows before it.
          this.set({
            sponsored: true,
            sponsorPhase: null,
            sponsorRunning: false,
            ...(bloom ? { showBloom: true } : {}),
          });
          if (bloom && !this.destroyed) this.deps.audio.chime();
        },
        (error: unknown) => {
          this.set({
            sponsorPhase: null,
            sponsorError: messageOf(error) ?? TEXT.sponsorshipFailed,
            sponsorRunning: false,
          });
        },
      );
  }

  private watchSelected(auth: RpcAuth, claimId: string): void {
    const generation = this.selectionGeneration;
    const load = async (): Promise<void> => {
      try {
        const loaded = await this.deps.chain.loadClaim(auth, claimId);
        if (generation !== this.selectionGeneration) return;
        const loadedStates = new Map(this.state.loadedStates);
        loadedStates.set(claimId, loaded.state);
        this.set({ loadedStates });
      } catch {
        // The next poll retries; the last state of this claim stays.
      }
    };
    this.selectedPoll = this.poll(SELECTED_POLL_MS, load);
    this.deps.chain.requestClaimContent(auth, claimId).catch(() => {});
  }

  // ---------------------------------------------------------------------------
  // Derived values

  private derive(s: Omit<GameState, keyof Derived>): Derived {
    const memo = this.memo;
    if (memo.mapClaims !== s.mapClaims || memo.identity !== s.identity || memo.ownState !== s.ownState) {
      const mapChanged = memo.mapClaims !== s.mapClaims;
      this.memo = {
        mapClaims: s.mapClaims,
        identity: s.identity,
        ownState: s.ownState,
        myClaim: findMyClaim(s.mapClaims, s.identity),
        accepted: mapChanged ? s.mapClaims.filter((c) => c.accepted) : memo.accepted,
        neighbors: countNeighborsInReach(s.mapClaims, s.ownState),
      };
    }
    const { myClaim, accepted, neighbors } = this.memo;
    const selectedEntry =
      s.selectedClaimId === null ? null : (s.mapClaims.find((c) => c.claimId === s.selectedClaimId) ?? null);
    const selectedState = s.selectedClaimId === null ? null : (s.loadedStates.get(s.selectedClaimId) ?? null);
    const selectedDist =
      myClaim !== null && selectedEntry !== null
        ? chebyshev(myClaim.header.x, myClaim.header.y, selectedEntry.header.x, selectedEntry.header.y)
        : null;
    const target = selectedEntry?.header ?? selectedState?.header ?? null;
    const coachKind = this.chooseCoach(s, myClaim);
    const expedition = expeditionEligibility(s.ownState, s.selectedClaimId, target, this.deps.clock.now());
    const screen = chooseScreen({
      landingDismissed: s.landingDismissed,
      hasIdentity: s.identity !== null,
      sponsorError: s.sponsorError,
      sponsored: s.sponsored,
      showBloom: s.showBloom,
      mapLoaded: s.mapLoaded,
      hasOwnClaim: myClaim !== null,
      ownLoaded: s.ownState !== null && s.view !== null,
    });
    return {
      screen,
      descentLayout: this.layoutFor(s.descent, screen === 'founding' ? 'founding' : 'main'),
      myClaim,
      acceptedClaims: accepted,
      neighborsInReach: neighbors,
      selectedEntry,
      selectedState,
      selectedDist,
      rangeRingVisible:
        s.selectedClaimId !== null || s.descent.beat7Active || s.beaconHover || s.beaconJustBuilt,
      spacingOk: spacingOk(s.mapClaims, s.foundPos),
      expeditionEligible: expedition.eligible,
      expeditionReason: expedition.reason,
      busy: s.moveStatus !== null,
      coachKind,
      lastCoachKind: coachKind ?? this.state?.lastCoachKind ?? null,
    };
  }

  private layoutMemo: { descent: DescentView; screen: 'founding' | 'main'; layout: DescentLayout } | null =
    null;

  /** The descent's layout, the same object while the descent and the screen stay. */
  private layoutFor(descent: DescentView, screen: 'founding' | 'main'): DescentLayout {
    const memo = this.layoutMemo;
    if (memo !== null && memo.descent === descent && memo.screen === screen) return memo.layout;
    const layout = descentLayout(descent, screen);
    this.layoutMemo = { descent, screen, layout };
    return layout;
  }

  private coachMemo: { key: readonly unknown[]; kind: CoachKind | null } | null = null;

  /** Which coach card wants the floating slot; storage is read only when an input changed. */
  private chooseCoach(s: Omit<GameState, keyof Derived>, myClaim: MapClaim | null): CoachKind | null {
    const key = [s.moveStatus, myClaim, s.mapLoaded, s.sponsored, s.ownState, s.coachTick] as const;
    const memo = this.coachMemo;
    if (memo !== null && memo.key.every((value, i) => value === key[i])) return memo.kind;
    let kind: CoachKind | null = null;
    if (s.moveStatus === null) {
      if (myClaim === null && s.mapLoaded && s.sponsored) {
        if (!hasSeenCoach('found', this.deps.storage)) kind = 'found';
      } else if (myClaim !== null && s.ownState !== null && !hasSeenCoach('lantern', this.deps.storage)) {
        kind = 'lantern';
      }
    }
    this.coachMemo = { key, kind };
    return kind;
  }

  // ---------------------------------------------------------------------------
  // Timers

  private after(ms: number, fn: () => void): TimerHandle {
    const handle = this.deps.clock.setTimeout(() => {
      this.timers.delete(handle);
      if (!this.destroyed) fn();
    }, ms);
    this.timers.add(handle);
    return handle;
  }

  private cancel(handle: TimerHandle): void {
    this.deps.clock.clearTimeout(handle);
    this.timers.delete(handle);
  }

  /** Runs `task` at once and then every `periodMs` after the previous run was scheduled. */
  private poll(periodMs: number, task: () => Promise<void> | void): Poll {
    let stopped = false;
    let handle: TimerHandle | null = null;
    const run = (): void => {
      if (stopped || this.destroyed) return;
      handle = this.after(periodMs, run);
      void task();
    };
    run();
    return {
      stop: () => {
        stopped = true;
        if (handle !== null) this.cancel(handle);
      },
    };
  }
}

type Derived = Pick<
  GameState,
  | 'screen'
  | 'descentLayout'
  | 'myClaim'
  | 'acceptedClaims'
  | 'neighborsInReach'
  | 'selectedEntry'
  | 'selectedState'
  | 'selectedDist'
  | 'rangeRingVisible'
  | 'spacingOk'
  | 'expeditionEligible'
  | 'expeditionReason'
  | 'busy'
  | 'coachKind'
  | 'lastCoachKind'
>;
