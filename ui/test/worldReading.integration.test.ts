// The game's reading layer against a real `nl` holding a world larger than any
// one page of the node: more than 1,000 claims, among them a pair founded next to
// the oldest claim, and a claim with a year of more than 1,000 replies whose farm came first.
// Each is read by the game's own functions and compared with an independent read
// of every item through the node's offset pages, folded by the rules engine.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startNode, type RunningNode } from './nlNode.ts';
import { nodeIdentity, rpcCall, type NodeIdentity, type RpcAuth } from '../src/chain/nodeRpc.ts';
import { ensureSkarrowSponsored, foundClaim } from '../src/chain/skarrowNet.ts';
import {
  WorldReader,
  addressToPubkeyHex,
  listClaims,
  loadClaim,
  mapInputs,
} from '../src/chain/worldReading.ts';
import {
  SKARROW_SPACE,
  foldClaim,
  foldMap,
  parseClaimHeader,
  type ReplyLike,
} from '../src/engine/skarrowEngine.ts';

const POPULATED_CLAIMS = 1_100;
const HISTORY_REPLIES = 1_200;
const HISTORY_DAYS = 365;
const OFFSET_PAGE = 1_000;
const OLD_MAP_WINDOW = 500;
const OLD_REPLY_WINDOW = 1_000;

let node: RunningNode;
let identity: NodeIdentity;

beforeAll(async () => {
  node = await startNode({
    approveDelayMs: 300,
    populateRuns: [
      { claims: 1, history: HISTORY_REPLIES, historyDays: HISTORY_DAYS, approveDelayMs: 0 },
      { claims: POPULATED_CLAIMS - 1, moves: 0, approveDelayMs: 0 },
    ],
  });
  identity = await nodeIdentity(node.auth);
  await ensureSkarrowSponsored(node.auth, identity);
}, 180_000);

afterAll(async () => {
  await node?.stop();
});

type Item = Record<string, unknown>;

// Every post of the space through the offset pages, oldest first: no cursor involved.
async function everyPost(auth: RpcAuth): Promise<Item[]> {
  const all: Item[] = [];
  for (let offset = 0; offset < 1_000_000; offset += OFFSET_PAGE) {
    const page = await rpcCall<{ items: Item[] }>(auth, 'list_space_posts', {
      space_id: SKARROW_SPACE,
      limit: OFFSET_PAGE,
      offset,
      sort: 'oldest',
    });
    all.push(...page.items);
    if (page.items.length < OFFSET_PAGE) return all;
  }
  throw new Error('the space did not end');
}

// Every direct reply through the offset pages (each page the newest after the offset).
async function everyReply(auth: RpcAuth, claimId: string): Promise<ReplyLike[]> {
  const all: Item[] = [];
  for (let offset = 0; offset < 1_000_000; offset += OFFSET_PAGE) {
    const page = await rpcCall<{ replies: Item[] }>(auth, 'get_replies', {
      content_id: claimId,
      limit: OFFSET_PAGE,
      offset,
      depth_limit: 1,
    });
    all.unshift(...page.replies);
    if (page.replies.length < OFFSET_PAGE) break;
  }
  return all.map((r) => ({
    author_id: r.author_id as string,
    body: r.body as string,
    content_id: r.content_id as string,
    created_at: r.created_at as number,
    block_height: r.block_height as number,
  }));
}

describe('a world larger than a page', () => {
  it('maps every claim, and the pair founded by the oldest claim the way the whole history decides', async () => {
    const reader = new WorldReader();
    const before = await reader.listClaims(node.auth);
    expect(before).toHaveLength(POPULATED_CLAIMS);

    // A spot next to the oldest claim that the newest page leaves clear, and a spot next to
    // that one clear of every claim but it.
    const posts = mapInputs(await everyPost(node.auth));
    const oldest = parseClaimHeader(posts[0]!.body)!;
    const spots = (claims: typeof posts) =>
      claims.map((c) => parseClaimHeader(c.body)).filter((h) => h !== undefined);
    const all = spots(posts);
    const newest = spots(posts.slice(-(OLD_MAP_WINDOW - 2)));
    const distance = (a: { x: number; y: number }, b: { x: number; y: number }) =>
      Math.max(Math.abs(a.x - b.x), Math.abs(a.y - b.y));
    const clearOf = (spot: { x: number; y: number }, claims: typeof all) =>
      claims.every((c) => distance(c, spot) >= 2);
    const around = (c: { x: number; y: number }) =>
      [-1, 0, 1]
        .flatMap((dx) => [-1, 0, 1].map((dy) => ({ x: c.x + dx, y: c.y + dy })))
        .filter((p) => distance(p, c) === 1);
    const pair = around(oldest)
      .filter((b) => clearOf(b, newest))
      .flatMap((near) => around(near).map((nearer) => ({ near, nearer })))
      .find(({ nearer }) => clearOf(nearer, all));
    expect(pair).toBeDefined();
    const { near, nearer } = pair!;
    const nextToOldest = await foundClaim(node.auth, identity, 'Too Near', near.x, near.y);
    const nextToThat = await foundClaim(node.auth, identity, 'Just Clear', nearer.x, nearer.y);

    const every = await everyPost(node.auth);
    const whole = foldMap(mapInputs(every));
    const map = await listClaims(node.auth);
    expect(map).toEqual(whole);
    expect(await reader.listClaims(node.auth)).toEqual(whole);
    const info = await rpcCall<{ posts: number }>(node.auth, 'get_info', {});
    expect(map).toHaveLength(info.posts);
    const accepted = (claims: typeof map, id: string) => claims.find((c) => c.claimId === id)?.accepted;
    expect([accepted(map, nextToOldest), accepted(map, nextToThat)]).toEqual([false, true]);

    // The newest page alone, where the oldest claim has vanished, decides the pair the other way.
    const window = foldMap(mapInputs(every.slice(-OLD_MAP_WINDOW)));
    expect([accepted(window, nextToOldest), accepted(window, nextToThat)]).toEqual([true, false]);
  }, 120_000);

  it('folds every reply of a year, its first farm included', async () => {
    const posts = await everyPost(node.auth);
    const claimId = posts[0]!.content_id as string;
    const owner = posts[0]!.author_id as string;
    const replies = await everyReply(node.auth, claimId);
    expect(replies).toHaveLength(HISTORY_REPLIES);
    const spanDays = (replies.at(-1)!.created_at - replies[0]!.created_at) / 86_400_000;
    expect(spanDays).toBeGreaterThan(HISTORY_DAYS - 1);

    const loaded = await loadClaim(node.auth, claimId);
    const header = loaded.header;
    const whole = foldClaim(claimId, owner, addressToPubkeyHex(owner), header, replies);
    expect(loaded.state).toEqual(whole);
    expect(loaded.state.moves).toHaveLength(HISTORY_REPLIES);
    expect(loaded.state.structures.map((s) => s.kind)).toContain('farm');

    const reader = new WorldReader();
    expect((await reader.loadClaim(node.auth, claimId)).state).toEqual(whole);
    expect((await reader.loadClaim(node.auth, claimId)).state).toEqual(whole);

    // The newest thousand alone have no farm.
    const newest = foldClaim(
      claimId,
      owner,
      addressToPubkeyHex(owner),
      header,
      replies.slice(-OLD_REPLY_WINDOW),
    );
    expect(newest.structures.map((s) => s.kind)).not.toContain('farm');
  }, 60_000);

  it('starts over from a cursor of another chain, and refuses a text that is no cursor', async () => {
    const first = await rpcCall<{ cursor: string; items: unknown[]; more: boolean }>(
      node.auth,
      'list_space_posts',
      {
        space_id: SKARROW_SPACE,
        limit: 2,
        after: '',
      },
    );
    expect(first.items).toHaveLength(2);
    expect(first.more).toBe(true);
    const [genesis, height, , createdAt] = first.cursor.split(':');
    const foreign = [`${'e'.repeat(64)}`, height, 'f'.repeat(64), createdAt].join(':');
    const rewound = [genesis, height, 'f'.repeat(64), createdAt].join(':');
    for (const after of [foreign, rewound]) {
      const page = await rpcCall<{ cursor: string; items: unknown[]; reset: boolean }>(
        node.auth,
        'list_space_posts',
        {
          space_id: SKARROW_SPACE,
          limit: 2,
          after,
        },
      );
      expect(page).toMatchObject({ reset: true, cursor: first.cursor, items: first.items });
    }
    const next = await rpcCall<{ items: unknown[]; reset: boolean }>(node.auth, 'list_space_posts', {
      space_id: SKARROW_SPACE,
      limit: 2,
      after: first.cursor,
    });
    expect(next.reset).toBe(false);
    expect(next.items).not.toEqual(first.items);
    await expect(
      rpcCall(node.auth, 'list_space_posts', { space_id: SKARROW_SPACE, after: 'not a cursor' }),
    ).rejects.toThrow("RPC Error -32602: 'after' must be the empty text or a listing's cursor");
  });
});
