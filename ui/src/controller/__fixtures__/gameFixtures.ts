// Small worlds for the controller's tests: claims, folded states and a chain
// whose every call the test answers.

import { vi } from 'vitest';
import type { NodeIdentity, RpcAuth } from '../../chain/nodeRpc.ts';
import type { ClaimState, FoldedMove, MapClaim, MoveOutcome, Structure } from '../../engine/skarrowEngine.ts';
import { silentHandle, type AbyssAudioHandle } from '../../audio/abyssAudio.ts';
import { GameController, type ChainCalls, type ControllerDeps } from '../GameController.ts';

export const AUTH: RpcAuth = { endpoint: 'http://127.0.0.1:9736', authHeader: 'Basic x' };
export const ME: NodeIdentity = {
  address: 'nl1meaddress0000000000',
  publicKeyHex: 'ab'.repeat(32),
  sign: async () => new Uint8Array(64),
};

export function mapClaim(id: string, x: number, y: number, over: Partial<MapClaim> = {}): MapClaim {
  return {
    claimId: id,
    owner: 'nl1someoneelse',
    header: { v: 1, kind: 'skarrow-claim', name: id, x, y },
    ms: 1,
    accepted: true,
    ...over,
  };
}

export function move(
  contentId: string,
  outcome: MoveOutcome = 'ok',
  over: Partial<FoldedMove> = {},
): FoldedMove {
  return { op: 'build', day: 0, ms: 0, outcome, contentId, author: ME.publicKeyHex, ...over };
}

export function structure(over: Partial<Structure> = {}): Structure {
  return { kind: 'farm', integrity: 20, builtDay: 0, ruined: false, ...over };
}

export function claimState(claimId: string, over: Partial<ClaimState> = {}): ClaimState {
  return {
    header: { v: 1, kind: 'skarrow-claim', name: claimId, x: 0, y: 0 },
    owner: ME.address,
    claimId,
    salvage: 20,
    biomass: 0,
    capSalvage: 40,
    capBiomass: 40,
    structures: [],
    brightness: 'DARK',
    heartbeatDays: {},
    lastDay: 20_000,
    glow: 0,
    moves: [],
    expeditionDays: {},
    ...over,
  };
}

/** A chain whose calls resolve from the test's current answers; every call is recorded. */
export function fakeChain() {
  const answers = {
    identity: (): Promise<NodeIdentity> => Promise.resolve(ME),
    sponsor: (_onPhase: (phase: string) => void): Promise<void> => Promise.resolve(),
    claims: (): Promise<MapClaim[]> => Promise.resolve([]),
    load: (claimId: string): Promise<{ state: ClaimState }> =>
      Promise.resolve({ state: claimState(claimId) }),
    submit: (_body: string): Promise<string> => Promise.resolve('sha256:new'),
    found: (): Promise<unknown> => Promise.resolve({}),
    probe: (): Promise<unknown> => Promise.resolve({}),
  };
  const chain = {
    resolveAuth: vi.fn(() => Promise.resolve(AUTH)),
    probe: vi.fn(() => answers.probe()),
    nodeIdentity: vi.fn(() => answers.identity()),
    ensureSkarrowSponsored: vi.fn((_a: RpcAuth, _i: NodeIdentity, onPhase: (p: string) => void) =>
      answers.sponsor(onPhase),
    ),
    listClaims: vi.fn(() => answers.claims()),
    loadClaim: vi.fn((_a: RpcAuth, id: string) => answers.load(id)),
    requestClaimContent: vi.fn((_a: RpcAuth, _id: string) => Promise.resolve()),
    foundClaim: vi.fn(() => answers.found()),
    submitSkarrowMove: vi.fn((_a: RpcAuth, _i: NodeIdentity, _c: string, body: string) =>
      answers.submit(body),
    ),
  } satisfies ChainCalls;
  return { chain, answers };
}

export function recordingAudio() {
  return {
    start: vi.fn(),
    setMuted: vi.fn(),
    thock: vi.fn(),
    chime: vi.fn(),
    teardown: vi.fn(),
  } satisfies AbyssAudioHandle;
}

/** An in-memory storage; `broken` makes every access throw. */
export function memoryStorage(initial: Record<string, string> = {}, broken = false): Storage {
  const data = new Map(Object.entries(initial));
  const guard = () => {
    if (broken) throw new Error('storage unavailable');
  };
  return {
    get length() {
      return data.size;
    },
    clear: () => (guard(), data.clear()),
    getItem: (key) => (guard(), data.get(key) ?? null),
    key: (i) => [...data.keys()][i] ?? null,
    removeItem: (key) => (guard(), void data.delete(key)),
    setItem: (key, value) => (guard(), void data.set(key, value)),
  };
}

/** A controller on fake timers (vi.useFakeTimers must be on) with the given chain. */
export function makeController(
  chain: ChainCalls,
  over: Partial<ControllerDeps> = {},
): { controller: GameController; audio: ReturnType<typeof recordingAudio> } {
  const audio = recordingAudio();
  const controller = new GameController({
    chain,
    clock: {
      now: () => Date.now(),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h),
    },
    audio: over.audio ?? audio ?? silentHandle,
    soundMuted: false,
    storage: memoryStorage(),
    random: () => 0,
    reducedMotion: () => false,
    ...over,
  });
  return { controller, audio };
}
