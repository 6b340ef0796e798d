// The chain client and the game chain layer against a real `nl` on regtest:
// a fresh identity goes from unsponsored to a founded claim with folded moves,
// using only the client modules.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startNode, type RunningNode } from './nlNode.ts';
import { nodeIdentity, rpcCall, type NodeIdentity } from '../src/chain/nodeRpc.ts';
import {
  addressToPubkeyHex,
  ensureSkarrowSponsored,
  foundClaim,
  listClaims,
  loadClaim,
  requestClaimContent,
  submitSkarrowMove,
} from '../src/chain/skarrowNet.ts';
import {
  ActionType,
  TESTNET_CONFIG,
  TEST_CONFIG,
  computePow,
  createChallenge,
  detectNetwork,
  solutionToRpcParams,
} from '../client/actionPow.ts';
import { contentHashForReply, signAction } from '../client/signAction.ts';
import { hexToBytes } from '../client/hex.ts';
import { SKARROW_SPACE } from '../src/engine/skarrowEngine.ts';

let node: RunningNode;
let identity: NodeIdentity;
let claimId = '';

beforeAll(async () => {
  node = await startNode({ approveDelayMs: 300 });
  identity = await nodeIdentity(node.auth);
}, 30_000);

afterAll(async () => {
  await node?.stop();
});

describe('a fresh identity on a regtest node', () => {
  it('adopts the node identity; its address decodes to its key; the network is regtest', async () => {
    expect(identity.publicKeyHex).toMatch(/^[0-9a-f]{64}$/);
    expect(addressToPubkeyHex(identity.address)).toBe(identity.publicKeyHex);
    expect(addressToPubkeyHex(identity.address.toUpperCase())).toBe(identity.publicKeyHex);
    await expect(detectNetwork(node.auth)).resolves.toBe('regtest');
  });

  it('is refused before sponsorship with the node code and message', async () => {
    await expect(foundClaim(node.auth, identity, 'Too Early', 0, 0)).rejects.toThrow(
      `RPC Error -32004: author ${identity.publicKeyHex} is not sponsored for space ${SKARROW_SPACE}`,
    );
  });

  it('is sponsored through the three phases, and a second run reports nothing', async () => {
    const phases: string[] = [];
    await ensureSkarrowSponsored(node.auth, identity, (phase) => phases.push(phase));
    expect(phases).toEqual([
      'Finding a sponsor',
      'Requesting sponsorship (proof-of-work)',
      'Waiting for approval',
    ]);
    const again: string[] = [];
    await ensureSkarrowSponsored(node.auth, identity, (phase) => again.push(phase));
    expect(again).toEqual([]);
  }, 60_000);

  it('founds a claim and publishes moves that the map and the claim fold', async () => {
    claimId = await foundClaim(node.auth, identity, 'Vent', 3, -2);
    expect(claimId).toMatch(/^[a-z0-9]+:[0-9a-f]+$/);
    const heartbeat = await submitSkarrowMove(node.auth, identity, claimId, 'heartbeat');
    const farm = await submitSkarrowMove(node.auth, identity, claimId, 'build farm');

    const map = await listClaims(node.auth);
    expect(map.find((claim) => claim.claimId === claimId)).toMatchObject({
      owner: identity.address,
      accepted: true,
      header: { v: 1, kind: 'skarrow-claim', name: 'Vent', x: 3, y: -2 },
    });

    const loaded = await loadClaim(node.auth, claimId);
    expect(loaded.owner).toBe(identity.address);
    expect(loaded.header).toEqual({ v: 1, kind: 'skarrow-claim', name: 'Vent', x: 3, y: -2 });
    expect(loaded.state.moves.map((move) => [move.contentId, move.op, move.outcome])).toEqual([
      [heartbeat, 'heartbeat', 'ok'],
      [farm, 'build', 'ok'],
    ]);
    expect(loaded.state.moves.every((move) => move.author === identity.publicKeyHex)).toBe(true);
    expect(loaded.state.structures).toEqual([
      expect.objectContaining({ kind: 'farm', integrity: 20, ruined: false }),
    ]);
    expect(loaded.state.salvage).toBe(10);

    await expect(requestClaimContent(node.auth, claimId)).resolves.toBeUndefined();
  }, 60_000);

  it('a submission refused by the node fails with its code and message and leaves no reply', async () => {
    const before = (await loadClaim(node.auth, claimId)).state.moves.length;
    const body = `heartbeat #${Date.now()}~`;
    const submit = async (profile: typeof TEST_CONFIG, tamper: (signature: string) => string) => {
      const challenge = createChallenge(
        ActionType.Reply,
        new TextEncoder().encode(body),
        hexToBytes(identity.publicKeyHex),
        4,
      );
      const solution = await computePow(challenge, profile);
      const pow = solutionToRpcParams(solution);
      const signature = await signAction(identity.sign, {
        contentHash: contentHashForReply(body),
        timestamp: solution.challenge.timestamp,
      });
      return rpcCall(node.auth, 'submit_reply', {
        parent_id: claimId,
        body,
        author_id: identity.publicKeyHex,
        pow_nonce: Number(pow.pow_nonce),
        pow_difficulty: pow.pow_difficulty,
        pow_nonce_space: pow.pow_nonce_space,
        pow_hash: pow.pow_hash,
        signature: tamper(signature),
        timestamp: pow.timestamp,
      });
    };
    // work mined with the mainnet profile never verifies on regtest
    await expect(submit(TESTNET_CONFIG, (signature) => signature)).rejects.toThrow(
      /^RPC Error -32002: proof of work does not verify/,
    );
    // a signature over other bytes
    await expect(
      submit(TEST_CONFIG, (signature) => (signature[0] === '0' ? '1' : '0') + signature.slice(1)),
    ).rejects.toThrow(`RPC Error -32003: signature does not verify for author ${identity.publicKeyHex}`);
    expect((await loadClaim(node.auth, claimId)).state.moves.length).toBe(before);
  }, 60_000);
});
