// The proof-of-work workers in real Chromium, under the game page's policy:
// split across workers a search still finds the first nonce from 0 upward, and
// a move published from the page is accepted by a real node's independent
// verification.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { HARNESS_BUILD_ENDPOINT, openHarness, type HarnessPage } from './browser/chromium.ts';
import type { HexChallenge } from './browser/harness.ts';
import { startNode, type RunningNode } from './nlNode.ts';
import { nodeIdentity, type NodeIdentity, type RpcAuth } from '../src/chain/nodeRpc.ts';
import { ensureSkarrowSponsored, foundClaim, loadClaim } from '../src/chain/skarrowNet.ts';
import { TEST_CONFIG, computePow, leadingZeroBits, type PoWChallenge } from '../client/actionPow.ts';
import { hexToBytes } from '../client/hex.ts';

interface HarnessApi {
  violations(): string[];
  workersAvailable(): boolean;
  workerCount(): number;
  mine(
    challenge: HexChallenge,
    profile: string,
    workers?: number,
  ): Promise<{ nonce: string; hash: string; progress: number[] }>;
  submitMove(auth: RpcAuth, claimId: string, moveText: string): Promise<string>;
  resolve(): Promise<RpcAuth>;
}

declare const harness: HarnessApi;

let browser: HarnessPage;
let node: RunningNode;
let identity: NodeIdentity;

beforeAll(async () => {
  [browser, node] = await Promise.all([openHarness(), startNode({ approveDelayMs: 300 })]);
  identity = await nodeIdentity(node.auth);
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await node?.stop();
});

describe('proof-of-work worker in Chromium', () => {
  it('finds the first solution from nonce 0 upward with one, two or three workers, and reports their attempts together', async () => {
    const { page } = browser;
    expect(await page.evaluate(() => harness.workersAvailable())).toBe(true);
    expect(await page.evaluate(() => harness.workerCount())).toBeGreaterThanOrEqual(1);
    const challenge: HexChallenge = {
      actionType: 3,
      contentHash: '11'.repeat(32),
      authorId: '22'.repeat(32),
      timestamp: 1_700_000_000,
      difficulty: 7,
      nonceSpace: '0102030405060708',
    };
    const asChallenge: PoWChallenge = {
      ...challenge,
      actionType: 3,
      contentHash: hexToBytes(challenge.contentHash),
      authorId: hexToBytes(challenge.authorId),
      nonceSpace: hexToBytes(challenge.nonceSpace),
    };
    // The answer of one search on this thread, nonce by nonce.
    const expected = await computePow(asChallenge, TEST_CONFIG);
    expect(expected.nonce).toBeGreaterThan(20n);

    for (const workers of [1, 2, 3]) {
      const mined = await page.evaluate(([c, n]) => harness.mine(c!, 'regtest', n), [
        challenge,
        workers,
      ] as const);
      expect({ workers, nonce: mined.nonce, hash: mined.hash }).toEqual({
        workers,
        nonce: expected.nonce.toString(),
        hash: Buffer.from(expected.hash).toString('hex'),
      });
      const attempts = Number(expected.nonce) + 1;
      if (workers === 1) {
        expect(mined.progress).toEqual(
          Array.from({ length: Math.floor((attempts - 1) / 10) }, (_, i) => (i + 1) * 10),
        );
      } else {
        // Every worker checks its nonces below the answer, so at least that many
        // attempts are counted; each report passes a further multiple of ten.
        expect(mined.progress.length).toBeGreaterThanOrEqual(Math.floor((attempts - workers) / 10));
        mined.progress.forEach((total, i) => {
          const before = i === 0 ? 0 : mined.progress[i - 1]!;
          expect(Math.floor(total / 10)).toBeGreaterThan(Math.floor(before / 10));
        });
      }
    }
    expect(leadingZeroBits(expected.hash)).toBeGreaterThanOrEqual(7);
    expect(browser.requested).toEqual(
      expect.arrayContaining([
        expect.stringMatching(/^\/assets\/pow\.worker-[\w-]+\.js$/),
        expect.stringMatching(/^\/assets\/argon2id-[\w-]+\.wasm$/),
      ]),
    );
  }, 90_000);

  it('publishes a move from the page that the node verifies and the fold accepts', async () => {
    await ensureSkarrowSponsored(node.auth, identity);
    const claimId = await foundClaim(node.auth, identity, 'Lamplight', -5, 4);
    const moveId = await browser.page.evaluate(
      ([auth, claim]) => harness.submitMove(auth as RpcAuth, claim as string, 'heartbeat'),
      [node.auth, claimId] as const,
    );
    const loaded = await loadClaim(node.auth, claimId);
    expect(loaded.state.moves).toEqual([
      expect.objectContaining({ contentId: moveId, op: 'heartbeat', outcome: 'ok' }),
    ]);
    expect(await browser.page.evaluate(() => harness.violations())).toEqual([]);
  }, 90_000);
});

describe('finding the node from inside a page', () => {
  it('asks the shell bridge first, then believes a message from the page itself, else the build-time endpoint', async () => {
    const { page } = browser;
    const bridged = await page.evaluate(async () => {
      const w = window as unknown as { __SKARROW__?: unknown };
      w.__SKARROW__ = { invoke: async () => ({ endpoint: 'http://127.0.0.1:7001', auth: 'Basic c2hlbGw=' }) };
      try {
        return await harness.resolve();
      } finally {
        delete w.__SKARROW__;
      }
    });
    expect(bridged).toEqual({ endpoint: 'http://127.0.0.1:7001', authHeader: 'Basic c2hlbGw=' });

    const messaged = await page.evaluate(async () => {
      const pending = harness.resolve();
      window.postMessage(
        { type: 'NAUTILINE_RPC_CONFIG', rpcEndpoint: 'http://127.0.0.1:7002', rpcAuth: 'Basic cGFnZQ==' },
        '*',
      );
      return pending;
    });
    expect(messaged).toEqual({ endpoint: 'http://127.0.0.1:7002', authHeader: 'Basic cGFnZQ==' });

    const started = Date.now();
    const fallback = await page.evaluate(() => harness.resolve());
    expect(fallback).toEqual({ endpoint: HARNESS_BUILD_ENDPOINT, authHeader: null });
    expect(Date.now() - started).toBeGreaterThanOrEqual(9_500);
  }, 30_000);
});
