// The action proof of work as the publisher uses it: which profile the node's
// network wants, and mining on a worker thread so the page keeps drawing.

import { rpcCall, type RpcAuth } from './jsonRpc.ts';
import { bytesToHex } from './hex.ts';
import { SplitSearch } from './powSplit.ts';
import {
  ActionType,
  PROGRESS_EVERY,
  computePow,
  type NonceLane,
  type PoWChallenge,
  type PoWConfig,
  type PoWSolution,
  type ProgressObserver,
} from './powSearch.ts';

export {
  ActionType,
  computePow,
  createChallenge,
  hashInput,
  leadingZeroBits,
  searchPow,
  serializeChallenge,
} from './powSearch.ts';
export type { NonceLane, PoWChallenge, PoWConfig, PoWSolution, ProgressObserver } from './powSearch.ts';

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

/** What the page sends a worker: the challenge's six fields, the profile and the worker's share of the nonces. */
export interface PowWorkerRequest {
  challenge: PoWChallenge;
  profile: PoWConfig;
  lane: NonceLane;
}

export type PowWorkerMessage =
  | { type: 'progress'; attempts: number; elapsedMs: number; hashRate: number }
  | { type: 'solution'; solution: PoWSolution }
  | { type: 'error'; message: string };

/** At most this many workers mine one action, however many cores the machine reports. */
export const MAX_POW_WORKERS = 4;

/** How many workers share a mining run: one per reported core, within [1, MAX_POW_WORKERS]. */
export function powWorkerCount(hardwareConcurrency: number | undefined): number {
  const cores = Number.isSafeInteger(hardwareConcurrency) ? hardwareConcurrency! : 1;
  return Math.max(1, Math.min(MAX_POW_WORKERS, cores));
}

function startWorkers(wanted: number): Worker[] {
  const workers: Worker[] = [];
  if (typeof Worker === 'undefined') return workers;
  for (let k = 0; k < wanted; k += 1) {
    try {
      workers.push(new Worker(new URL('./pow.worker.ts', import.meta.url), { type: 'module' }));
    } catch {
      break;
    }
  }
  return workers;
}

/**
 * Mines on fresh worker threads, one per core (each searching its share of the
 * nonces; the answer is the one a single search from nonce 0 gives), or on the
 * calling thread where no worker can be started. Progress counts the attempts
 * of every worker together, reported about every PROGRESS_EVERY of them.
 * `workerCount` is for tests and benchmarks.
 */
export function minePow(
  challenge: PoWChallenge,
  profile: PoWConfig,
  onProgress?: ProgressObserver,
  workerCount = powWorkerCount(typeof navigator === 'undefined' ? undefined : navigator.hardwareConcurrency),
): Promise<PoWSolution> {
  const workers = startWorkers(workerCount);
  if (workers.length === 0) return computePow(challenge, profile, onProgress);
  const split = new SplitSearch(workers.length);
  const started = Date.now();
  let reported = 0;
  return new Promise<PoWSolution>((resolve, reject) => {
    let settled = false;
    const finish = (outcome: () => void) => {
      if (settled) return;
      settled = true;
      for (const worker of workers) worker.terminate();
      outcome();
    };
    const settleIfKnown = () => {
      const answer = split.answer();
      if (answer !== undefined) finish(() => resolve(answer));
    };
    workers.forEach((worker, k) => {
      worker.onmessage = (event: MessageEvent<PowWorkerMessage>) => {
        const message = event.data;
        if (settled || message === null || typeof message !== 'object') return;
        switch (message.type) {
          case 'progress': {
            split.progress(k, message.attempts);
            const total = split.totalAttempts;
            if (workers.length === 1) {
              // A whole search reports every PROGRESS_EVERY attempts with its own clock.
              onProgress?.(message.attempts, message.elapsedMs, message.hashRate);
            } else if (onProgress !== undefined && total >= reported + PROGRESS_EVERY) {
              reported = total - (total % PROGRESS_EVERY);
              const elapsedMs = Math.max(1, Date.now() - started);
              onProgress(total, elapsedMs, (total / elapsedMs) * 1000);
            }
            settleIfKnown();
            return;
          }
          case 'solution':
            split.found(k, message.solution);
            settleIfKnown();
            return;
          case 'error':
            finish(() => reject(new Error(message.message)));
            return;
          default:
            return;
        }
      };
      worker.onerror = (event: ErrorEvent) => {
        event.preventDefault();
        const text =
          typeof event.message === 'string' && event.message !== '' ? event.message : 'pow worker error';
        finish(() => reject(new Error(text)));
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
        lane: split.lane(k),
      };
      worker.postMessage(request);
    });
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
