// The controller's state and what it is handed. One record
// of fields (`GameState`): those the controller's parts write (`StoredState`)
// and those derived from them (`Derived`, see derive.ts).

import type { NodeIdentity, RpcAuth } from '../chain/nodeRpc.ts';
import type { LoadedClaim } from '../chain/skarrowNet.ts';
import type { ClaimState, MapClaim, Projection } from '../engine/skarrowEngine.ts';
import type { AbyssAudioHandle } from '../audio/abyssAudio.ts';
import type { CoachKind, HintKind } from '../teach/teachHints.ts';
import type { FullStoresHint, StoredResource } from './hints.ts';
import type { DescentLayout, DescentView } from '../onboarding/beats.ts';
import type { Screen } from './gameRules.ts';
import type { NodeSync } from './nodeSync.ts';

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

export interface MoveStatus {
  label: string;
  flavor: string;
}

export interface GameState {
  // boot
  auth: RpcAuth | null;
  connected: boolean;
  /** Where the node stands against the world, from the last probe. */
  sync: NodeSync | null;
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
  /** Coach cards already seen (read once at creation; a store that cannot be read counts as seen). */
  coachSeen: Readonly<Record<CoachKind, boolean>>;
  /** One-time hints already given (read once at creation; a store that cannot be read counts as seen). */
  hintSeen: Readonly<Record<HintKind, boolean>>;
  /** The homestead's full-stores hints, followed at each adopted own state. */
  fullStores: Readonly<Record<StoredResource, FullStoresHint>>;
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

/** The system clock and timers. */
export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle),
};

/** The fields the controller's parts write; the rest of `GameState` is derived from them. */
export type StoredState = Omit<GameState, keyof Derived>;

export type Derived = Pick<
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

/** The player's words for a failure's own message; none for a failure without one. */
export function messageOf(error: unknown): string | null {
  if (error instanceof Error && error.message !== '') return error.message;
  if (typeof error === 'string' && error !== '') return error;
  return null;
}
