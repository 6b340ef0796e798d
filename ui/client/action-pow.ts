// The action proof of work as the publisher uses it: which profile the node's
// network wants, and mining on a worker thread so the page keeps drawing.

import { rpcCall, type RpcAuth } from '../src/lib/nodeRpc.ts';
import { bytesToHex } from '../src/lib/hex.ts';
import {
  ActionType,
  computePow,
  type PoWChallenge,
  type PoWConfig,
  type PoWSolution,
  type ProgressObserver,
} from './pow-search.ts';

export {
  ActionType,
  CHALLENGE_BYTES,
  HASH_INPUT_BYTES,
  computePow,
  createChallenge,
  hashInput,
  leadingZeroBits,
  searchPow,
  serializeChallenge,
} from './pow-search.ts';
export type { PoWChallenge, PoWConfig, PoWProgress, PoWSolution, ProgressObserver } from './pow-search.ts';

export type NetworkKind = 'mainnet' | 'testnet' | 'regtest';

/** Leading zero bits required per action type on testnet and mainnet. */
export const TESTNET_DIFFICULTY: Readonly<Record<ActionType, number>> = {
  [ActionType.SpaceCreation]: 12,
  [ActionType.Post]: 10,
  [ActionType.Reply]: 8,
  [ActionType.Engage]: 6,
  [ActionType.IdentityUpdate]: 10,
  [ActionType.SpamAttestation]: 12,
};

export const REGTEST_DIFFICULTY = 4;

export const TESTNET_CONFIG: Readonly<PoWConfig> = Object.freeze({
  memoryKib: 8192,
  iterations: 1,
  parallelism: 2,
});
export const TEST_CONFIG: Readonly<PoWConfig> = Object.freeze({
  memoryKib: 1024,
  iterations: 1,
  parallelism: 1,
});

export function powProfile(
  network: NetworkKind,
  actionType: ActionType,
): { difficulty: number; config: PoWConfig } {
  if (network === 'regtest') return { difficulty: REGTEST_DIFFICULTY, config: TEST_CONFIG };
  return { difficulty: TESTNET_DIFFICULTY[actionType], config: TESTNET_CONFIG };
}

// One entry per endpoint text, holding the lookup itself so that callers who
// arrive while it runs share it. Entries are never replaced.
const networkCache = new Map<string, Promise<NetworkKind>>();

/** The node's network kind; an unreachable node counts as mainnet (and stays so). */
export function detectNetwork(auth: RpcAuth): Promise<NetworkKind> {
  const known = networkCache.get(auth.endpoint);
  if (known !== undefined) return known;
  const lookup = rpcCall<{ network?: unknown } | null>(auth, 'get_info', {}).then(
    (info): NetworkKind => {
      const name = typeof info?.network === 'string' ? info.network.toLowerCase() : '';
      if (name === 'regtest') return 'regtest';
      if (name === 'testnet') return 'testnet';
      return 'mainnet';
    },
    (): NetworkKind => 'mainnet',
  );
  networkCache.set(auth.endpoint, lookup);
  return lookup;
}

/** What the page sends its worker: the challenge's six fields and the profile. */
export interface PowWorkerRequest {
  challenge: PoWChallenge;
  profile: PoWConfig;
}

export type PowWorkerMessage =
  | { type: 'progress'; attempts: number; elapsedMs: number; hashRate: number }
  | { type: 'solution'; solution: PoWSolution }
  | { type: 'error'; message: string };

function startWorker(): Worker | undefined {
  if (typeof Worker === 'undefined') return undefined;
  try {
    return new Worker(new URL('../src/lib/pow.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return undefined;
  }
}

/** Mines on a fresh worker thread, or on the calling thread where none can be started. */
export function minePow(
  challenge: PoWChallenge,
  profile: PoWConfig,
  onProgress?: ProgressObserver,
): Promise<PoWSolution> {
  const worker = startWorker();
  if (worker === undefined) return computePow(challenge, profile, onProgress);
  return new Promise<PoWSolution>((resolve, reject) => {
    worker.onmessage = (event: MessageEvent<PowWorkerMessage>) => {
      const message = event.data;
      if (message === null || typeof message !== 'object') return;
      switch (message.type) {
        case 'progress':
          onProgress?.(message.attempts, message.elapsedMs, message.hashRate);
          return;
        case 'solution':
          worker.terminate();
          resolve(message.solution);
          return;
        case 'error':
          worker.terminate();
          reject(new Error(message.message));
          return;
        default:
          return;
      }
    };
    worker.onerror = (event: ErrorEvent) => {
      event.preventDefault();
      worker.terminate();
      reject(
        new Error(
          typeof event.message === 'string' && event.message !== '' ? event.message : 'pow worker error',
        ),
      );
    };
    const request: PowWorkerRequest = {
      challenge: {
        actionType: challenge.actionType,
        contentHash: challenge.contentHash,
        authorId: challenge.authorId,
        timestamp: challenge.timestamp,
        difficulty: challenge.difficulty,
        nonceSpace: challenge.nonceSpace,
      },
      profile: {
        memoryKib: profile.memoryKib,
        iterations: profile.iterations,
        parallelism: profile.parallelism,
      },
    };
    worker.postMessage(request);
  });
}

export interface PowRpcParams {
  pow_nonce: string;
  pow_difficulty: number;
  pow_nonce_space: string;
  pow_hash: string;
  timestamp: number;
}

/** The five submission members made from a solution (nonce as decimal text). */
export function solutionToRpcParams(solution: PoWSolution): PowRpcParams {
  return {
    pow_nonce: solution.nonce.toString(10),
    pow_difficulty: solution.challenge.difficulty,
    pow_nonce_space: bytesToHex(solution.challenge.nonceSpace),
    pow_hash: bytesToHex(solution.hash),
    timestamp: solution.challenge.timestamp,
  };
}
