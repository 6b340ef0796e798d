// A page that drives the chain client from inside a real browser: mining on
// the proof-of-work worker, publishing moves against a node, and measuring the
// worker's hash rate. Built with Vite and served under the game's page policy.

import {
  ActionType,
  TESTNET_CONFIG,
  TEST_CONFIG,
  minePow,
  powWorkerCount,
  type PoWChallenge,
  type PoWConfig,
  type PowWorkerMessage,
} from '../../client/actionPow.ts';
import { nodeIdentity, resolveAuth, type RpcAuth } from '../../src/lib/nodeRpc.ts';
import { submitSkarrowMove } from '../../src/lib/skarrowNet.ts';
import { bytesToHex, hexToBytes } from '../../client/hex.ts';

export interface HexChallenge {
  actionType: number;
  contentHash: string;
  authorId: string;
  timestamp: number;
  difficulty: number;
  nonceSpace: string;
}

const violations: string[] = [];
document.addEventListener('securitypolicyviolation', (event) => {
  violations.push(`${event.violatedDirective} ${event.blockedURI}`);
});

const profiles: Record<string, PoWConfig> = { regtest: TEST_CONFIG, mainnet: TESTNET_CONFIG };

function fromHex(challenge: HexChallenge): PoWChallenge {
  return {
    actionType: challenge.actionType as PoWChallenge['actionType'],
    contentHash: hexToBytes(challenge.contentHash),
    authorId: hexToBytes(challenge.authorId),
    timestamp: challenge.timestamp,
    difficulty: challenge.difficulty,
    nonceSpace: hexToBytes(challenge.nonceSpace),
  };
}

const harness = {
  violations: () => [...violations],
  workersAvailable: () => typeof Worker !== 'undefined',

  /** Mines on the worker; gives the nonce, hash and the progress reports seen. */
  async mine(challenge: HexChallenge, profileName: string, workers?: number) {
    const progress: number[] = [];
    const solution = await minePow(
      fromHex(challenge),
      profiles[profileName]!,
      (attempts) => progress.push(attempts),
      workers,
    );
    return { nonce: solution.nonce.toString(), hash: bytesToHex(solution.hash), progress };
  },

  /** Where the page finds its node, as the game asks at start-up. */
  resolve: () => resolveAuth(),

  /** Publishes a move from inside the page, as the game does. */
  async submitMove(auth: RpcAuth, claimId: string, moveText: string) {
    const identity = await nodeIdentity(auth);
    return submitSkarrowMove(auth, identity, claimId, moveText);
  },

  /** How many workers a mining run starts here. */
  workerCount: () => powWorkerCount(navigator.hardwareConcurrency),

  /**
   * Runs `workers` mining workers (as a mining run here would) on a challenge that
   * cannot be solved, each on its share of the nonces, for about `ms`
   * milliseconds: their attempts together, the time from the start (worker
   * start-up included) and the rate.
   */
  measure(profileName: string, ms: number, workers = powWorkerCount(navigator.hardwareConcurrency)) {
    const challenge: PoWChallenge = {
      actionType: ActionType.Reply,
      contentHash: new Uint8Array(32),
      authorId: new Uint8Array(32),
      timestamp: Math.floor(Date.now() / 1000),
      difficulty: 255,
      nonceSpace: crypto.getRandomValues(new Uint8Array(8)),
    };
    const started = performance.now();
    const running = Array.from(
      { length: workers },
      () => new Worker(new URL('../../client/pow.worker.ts', import.meta.url), { type: 'module' }),
    );
    const attempts = running.map(() => 0);
    return new Promise<{ attempts: number; elapsedMs: number; hashRate: number; workers: number }>(
      (resolve, reject) => {
        const stop = () => running.forEach((worker) => worker.terminate());
        const timer = setTimeout(() => {
          stop();
          const total = attempts.reduce((sum, n) => sum + n, 0);
          const elapsedMs = performance.now() - started;
          resolve({ attempts: total, elapsedMs, hashRate: (total / elapsedMs) * 1000, workers });
        }, ms);
        running.forEach((worker, k) => {
          worker.onmessage = (event: MessageEvent<PowWorkerMessage>) => {
            if (event.data.type === 'progress') attempts[k] = event.data.attempts;
            if (event.data.type === 'error') {
              clearTimeout(timer);
              stop();
              reject(new Error(event.data.message));
            }
          };
          worker.onerror = (event) => {
            clearTimeout(timer);
            stop();
            reject(new Error(event.message || 'pow worker error'));
          };
          worker.postMessage({
            challenge,
            profile: profiles[profileName]!,
            lane: { first: k, stride: workers },
          });
        });
      },
    );
  },
};

(globalThis as unknown as { harness: typeof harness }).harness = harness;
document.body.dataset.ready = '1';
