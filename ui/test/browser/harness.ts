// A page that drives the chain client from inside a real browser: mining on
// the proof-of-work worker, publishing moves against a node, and measuring the
// worker's hash rate. Built with Vite and served under the game's page policy.

import {
  ActionType,
  TESTNET_CONFIG,
  TEST_CONFIG,
  minePow,
  type PoWChallenge,
  type PoWConfig,
  type PowWorkerMessage,
} from '../../client/action-pow.ts';
import { loadArgon2id } from '../../src/lib/argon2id.ts';
import { nodeIdentity, resolveAuth, type RpcAuth } from '../../src/lib/nodeRpc.ts';
import { submitSkarrowMove } from '../../src/lib/skarrowNet.ts';
import { bytesToHex, hexToBytes } from '../../src/lib/hex.ts';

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
  async mine(challenge: HexChallenge, profileName: string) {
    const progress: number[] = [];
    const solution = await minePow(fromHex(challenge), profiles[profileName]!, (attempts) =>
      progress.push(attempts),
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

  /** The Argon2id build this engine runs (SIMD or plain). */
  async build() {
    return (await loadArgon2id()).build;
  },

  /**
   * Runs the worker on a challenge that cannot be solved and reads its progress
   * reports for about `ms` milliseconds: attempts, elapsed time and rate.
   */
  measure(profileName: string, ms: number) {
    const worker = new Worker(new URL('../../src/lib/pow.worker.ts', import.meta.url), { type: 'module' });
    const challenge: PoWChallenge = {
      actionType: ActionType.Reply,
      contentHash: new Uint8Array(32),
      authorId: new Uint8Array(32),
      timestamp: Math.floor(Date.now() / 1000),
      difficulty: 255,
      nonceSpace: crypto.getRandomValues(new Uint8Array(8)),
    };
    return new Promise<{ attempts: number; elapsedMs: number; hashRate: number }>((resolve, reject) => {
      let last = { attempts: 0, elapsedMs: 0, hashRate: 0 };
      const timer = setTimeout(() => {
        worker.terminate();
        resolve(last);
      }, ms);
      worker.onmessage = (event: MessageEvent<PowWorkerMessage>) => {
        if (event.data.type === 'progress') last = event.data;
        if (event.data.type === 'error') {
          clearTimeout(timer);
          worker.terminate();
          reject(new Error(event.data.message));
        }
      };
      worker.onerror = (event) => {
        clearTimeout(timer);
        reject(new Error(event.message || 'pow worker error'));
      };
      worker.postMessage({ challenge, profile: profiles[profileName]! });
    });
  },
};

(globalThis as unknown as { harness: typeof harness }).harness = harness;
document.body.dataset.ready = '1';
