// The one owner of the interface's state. It boots the game against the
// player's node (where it is, whether it answers, whose identity it holds,
// whether that identity is sponsored), keeps three pictures of the world current
// by polling (the map, the own claim, the selected claim), carries the player's
// submissions and heartbeats, and says which screen shows. Views read its
// snapshot and report gestures through its methods.
//
// The clock, the timers, the chain layer, the node transport, the audio handle
// and the storage are handed in, so every rule here runs without a DOM.

import { hasSeenCoach, markCoachSeen, type CoachKind } from '../teach/teachHints.ts';
import { NO_FULL_STORES_HINT, fullStoresAfter, markHint, readHintsSeen } from './hints.ts';
import type { ClaimState, StructureKind } from '../engine/skarrowEngine.ts';
import { NO_DESCENT } from '../onboarding/beats.ts';
import { DescentDirector } from '../onboarding/descentDirector.ts';
import { Boot } from './boot.ts';
import { Flashes } from './flashes.ts';
import { NAME_MAX_LENGTH } from './gameRules.ts';
import { GameStore } from './store.ts';
import { Submissions } from './submissions.ts';
import { Watching } from './watching.ts';
import type { SkarrowMapHandle } from '../map/mapCamera.ts';
import type { ControllerDeps, GameState, StoredState } from './state.ts';

export * from './state.ts';

function initialState(deps: ControllerDeps): StoredState {
  return {
    auth: null,
    connected: false,
    sync: null,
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
    loadedStates: new Map(),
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
    coachSeen: { found: hasSeenCoach('found', deps.storage), lantern: hasSeenCoach('lantern', deps.storage) },
    hintSeen: readHintsSeen(deps.storage),
    fullStores: { salvage: NO_FULL_STORES_HINT, biomass: NO_FULL_STORES_HINT },
    soundMuted: deps.soundMuted,
    descent: NO_DESCENT,
  };
}

/**
 * The front over the controller's parts: boot, watching (the polls and the own-claim hold),
 * submissions (moves and heartbeats), flashes (timed flags and notices) and the guided
 * descent, all writing one record of state (`GameStore`) whose derived values `derive` works out.
 */
export class GameController {
  private readonly store: GameStore;
  private readonly boot: Boot;
  private readonly watching: Watching;
  private readonly flashes: Flashes;
  private readonly submissions: Submissions;
  private readonly descent: DescentDirector;
  private camera: SkarrowMapHandle | null = null;

  constructor(deps: ControllerDeps) {
    const store = new GameStore(deps, initialState(deps));
    this.store = store;
    this.boot = new Boot(store);
    this.flashes = new Flashes(store);
    this.watching = new Watching(store, (previous, next) => this.adopted(previous, next));
    this.descent = new DescentDirector({
      inputs: () => store.state,
      update: (descent) => store.set({ descent: { ...store.state.descent, ...descent } }),
      suggestFoundingSpot: (spot) => {
        if (store.state.foundPos === null) store.set({ foundPos: spot });
      },
      select: (claimId) => store.set({ selectedClaimId: claimId }),
      markCoachSeen: (kind) => this.markCoachSeen(kind),
      after: (ms, fn) => store.after(ms, fn),
      cancel: (timer) => store.cancel(timer),
      // A beat may begin in the same change that mounts its screen's map; the move waits for the mount.
      flyTo: (x, y, zoom, ms) => void store.after(0, () => this.camera?.flyTo(x, y, zoom, ms)),
      reducedMotion: () => deps.reducedMotion(),
      now: () => deps.clock.now(),
      storage: deps.storage,
    });
    this.submissions = new Submissions(store, this.watching, this.flashes, this.descent);
    store.react = () => {
      const s = store.state;
      this.boot.react(s);
      this.watching.react(s);
      this.submissions.react(s);
      this.descent.react();
    };
  }

  // ---------------------------------------------------------------------------
  // Store protocol (React's useSyncExternalStore)

  getSnapshot = (): GameState => this.store.getSnapshot();

  subscribe = (listener: () => void): (() => void) => this.store.subscribe(listener);

  start(): void {
    this.boot.start();
  }

  /** Stops every timer and poll and silences the audio. */
  destroy(): void {
    if (this.store.destroyed) return;
    this.boot.stop();
    this.watching.stop();
    this.submissions.stop();
    this.store.destroy();
    this.store.deps.audio.teardown();
  }

  // ---------------------------------------------------------------------------
  // Gestures

  firstGesture(): void {
    this.boot.firstGesture();
  }

  pressPlay(): void {
    this.boot.pressPlay();
  }

  retrySponsorship(): void {
    this.boot.retrySponsorship();
  }

  endBloom(): void {
    this.boot.endBloom();
  }

  selectClaim(claimId: string): void {
    this.store.set({ selectedClaimId: this.store.state.selectedClaimId === claimId ? null : claimId });
  }

  openHelp(): void {
    this.store.set({ showHelp: true });
  }

  closeHelp(): void {
    this.store.set({ showHelp: false });
  }

  toggleMute(): void {
    const muted = !this.store.state.soundMuted;
    this.store.deps.audio.setMuted(muted);
    this.store.set({ soundMuted: muted });
  }

  setFoundName(name: string): void {
    this.store.set({ foundName: name.slice(0, NAME_MAX_LENGTH) });
  }

  pickFoundingSpot(x: number, y: number): void {
    this.store.set({ foundPos: { x, y } });
  }

  setBeaconHover(hovering: boolean): void {
    if (this.store.state.beaconHover !== hovering) this.store.set({ beaconHover: hovering });
  }

  /** The descent card's "Got it". */
  descentGotIt(): void {
    this.store.batch(() => this.descent.gotIt());
  }

  skipDescent(): void {
    this.store.batch(() => this.descent.skip());
  }

  /** Beat 7's "not now". */
  declineBeat7(): void {
    this.store.batch(() => this.descent.notNow());
  }

  /** A coach card's "Got it": never again for that kind, and choose anew. */
  dismissCoach(kind: CoachKind): void {
    this.markCoachSeen(kind);
    this.store.set({ coachTick: this.store.state.coachTick + 1 });
  }

  /** The tend hint's "Got it": hidden for good, and never again on later starts. */
  dismissTendHint(): void {
    markHint(this.store, 'tend');
  }

  /** The mounted map view's camera, or none when no map is mounted. */
  attachCamera(camera: SkarrowMapHandle | null): void {
    this.camera = camera;
  }

  // ---------------------------------------------------------------------------
  // Player actions

  onFound(): Promise<void> {
    return this.submissions.onFound();
  }

  onBuild(kind: StructureKind): Promise<void> {
    return this.submissions.onBuild(kind);
  }

  onTend(index: number): Promise<void> {
    return this.submissions.onTend(index);
  }

  onHarvest(): Promise<void> {
    return this.submissions.onHarvest();
  }

  onExpedition(): Promise<void> {
    return this.submissions.onExpedition();
  }

  heartbeatTick(): Promise<void> {
    return this.submissions.heartbeatTick();
  }

  refreshMap(): Promise<void> {
    return this.watching.refreshMap();
  }

  // ---------------------------------------------------------------------------

  private markCoachSeen(kind: CoachKind): void {
    markCoachSeen(kind, this.store.deps.storage);
    this.store.set({
      coachSeen: { ...this.store.state.coachSeen, [kind]: hasSeenCoach(kind, this.store.deps.storage) },
    });
  }

  /** A new own state was adopted: hints, verdicts, ceremonies and the descent, in that order, as one change. */
  private adopted(previous: ClaimState | null, next: ClaimState): void {
    // A homestead shown afresh (the first, or another claim's) follows its hints afresh.
    const fresh = previous === null || previous.claimId !== next.claimId;
    const { view, fullStores } = this.store.state;
    const from = fresh ? { salvage: NO_FULL_STORES_HINT, biomass: NO_FULL_STORES_HINT } : fullStores;
    if (view !== null) this.store.set({ fullStores: fullStoresAfter(from, next, view) });
    const messages = this.submissions.verdicts(next);
    const ceremony = this.flashes.ceremonies(previous, next);
    this.descent.adopted(next);
    for (const message of [...messages, ...ceremony.messages]) this.flashes.notice(message);
    for (let i = 0; i < ceremony.chimes; i += 1) this.store.deps.audio.chime();
    // The first check usually ran before the own state was known.
    if (previous === null) void this.submissions.heartbeatTick();
  }
}
