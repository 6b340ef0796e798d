// A page that drives the chain client from inside a real browser: mining on
// the proof-of-work workers and publishing moves against a node. Built with Vite
// and served under the game's page policy.

import {
  TESTNET_CONFIG,
  TEST_CONFIG,
  minePow,
  powWorkerCount,
  type PoWChallenge,
  type PoWConfig,
} from '../../client/actionPow.ts';
import { nodeIdentity, resolveAuth, type RpcAuth } from '../../src/chain/nodeRpc.ts';
import { submitSkarrowMove } from '../../src/chain/skarrowNet.ts';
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
};

(globalThis as unknown as { harness: typeof harness }).harness = harness;
document.body.dataset.ready = '1';
