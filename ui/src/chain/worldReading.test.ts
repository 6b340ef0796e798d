import fc from 'fast-check';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { WorldReader, listClaims, loadClaim, readListing } from './worldReading.ts';
import type { RpcAuth } from './nodeRpc.ts';
import { SKARROW_SPACE } from '../engine/skarrowEngine.ts';

afterEach(() => {
  vi.unstubAllGlobals();
});

const KEY = 'f22b0e3e79d723432be4a1248aa0d55e8a945ddbc4cb055c8a0cf143f1452740';
const ADDRESS = 'nlrt1qrezkr3708tjxsetujsjfz4q640g49zam0zvkp2u3gx0zsl3g5n5q8esxjq';
const STRANGER = 'b2'.repeat(32);
const T0 = 20_300 * 86_400_000;

interface Action {
  id: string;
  parent: string | null;
  title: string;
  body: string;
  author: string;
  created_at: number;
}

/**
 * A node's listings as the node keeps them: actions in chain order, read on from
 * a cursor naming the chain, the position and the action there, with a fresh start
 * for a cursor that does not fit this chain.
 */
class ModelChain {
  genesis = 0;
  actions: Action[] = [];
  calls: string[] = [];
  private serial = 0;

  add(parent: string | null, title: string, body: string, author: string): string {
    this.serial += 1;
    const id = `sha256:${this.genesis.toString(16).padStart(4, '0')}${this.serial.toString(16).padStart(60, '0')}`;
    const last = this.actions.at(-1)?.created_at ?? T0;
    this.actions.push({ id, parent, title, body, author, created_at: last + 1 + (this.serial % 3) * 60_000 });
    return id;
  }

  /** Another world: a new genesis, or this one rewound to `keep` actions. */
  replace(newGenesis: boolean, keep: number): void {
    if (newGenesis) {
      this.genesis += 1;
      this.actions = [];
    } else {
      this.actions = this.actions.slice(0, keep);
    }
  }

  private page(params: Record<string, unknown>, wanted: (a: Action) => boolean) {
    const limit = params.limit as number;
    const [genesis, position, atId] = String(params.after).split('|');
    let from = Number(position ?? 0);
    const fits =
      params.after === '' ||
      (Number(genesis) === this.genesis &&
        from <= this.actions.length &&
        (from === 0 || this.actions[from - 1]!.id === atId));
    if (!fits) from = 0;
    const items: Action[] = [];
    let next = from;
    let more = false;
    for (let i = from; i < this.actions.length; i += 1) {
      if (!wanted(this.actions[i]!)) continue;
      if (items.length === limit) {
        more = true;
        break;
      }
      items.push(this.actions[i]!);
      next = i + 1;
    }
    const cursor = `${this.genesis}|${next}|${next === 0 ? '' : this.actions[next - 1]!.id}`;
    return { items, cursor, more, reset: !fits };
  }

  handle(method: string, params: Record<string, unknown>): unknown {
    this.calls.push(method);
    if (method === 'list_space_posts') {
      const { items, ...position } = this.page(params, (a) => a.parent === null);
      return {
        ...position,
        items: items.map((a) => ({
          content_id: a.id,
          author_id: a.author,
          title: a.title,
          body: `${a.title}\n\n${a.body}`,
          parent_id: null,
          created_at: a.created_at,
        })),
      };
    }
    if (method === 'get_replies') {
      if (!this.actions.some((a) => a.id === params.content_id)) throw new Error('not found');
      const { items, ...position } = this.page(params, (a) => a.parent === params.content_id);
      return {
        ...position,
        replies: items.map((a) => ({
          content_id: a.id,
          author_id: a.author,
          body: a.body,
          created_at: a.created_at,
          block_height: 1,
        })),
      };
    }
    if (method === 'get_content') {
      const post = this.actions.find((a) => a.id === params.content_id);
      if (post === undefined) throw new Error('not found');
      return { author_id: post.author, body: post.body };
    }
    throw new Error(`no method ${method}`);
  }
}

function serve(chain: ModelChain): RpcAuth {
  vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
    const { method, params } = JSON.parse(String(init.body)) as {
      method: string;
      params: Record<string, unknown>;
    };
    try {
      return new Response(JSON.stringify({ result: chain.handle(method, params) }));
    } catch (error) {
      return new Response(JSON.stringify({ error: { code: -32001, message: (error as Error).message } }));
    }
  });
  return { endpoint: 'http://127.0.0.1:1', authHeader: null };
}

const header = (name: string, x: number, y: number) =>
  JSON.stringify({ v: 1, kind: 'skarrow-claim', name, x, y });

type Event =
  | { kind: 'claim'; x: number; y: number; owner: number; malformed: boolean }
  | { kind: 'move'; claim: number; text: string; hoursBack: number; stranger: boolean }
  | { kind: 'poll' }
  | { kind: 'replace'; newGenesis: boolean; keep: number };

const event: fc.Arbitrary<Event> = fc.oneof(
  {
    weight: 3,
    arbitrary: fc.record({
      kind: fc.constant('claim' as const),
      x: fc.integer({ min: -4, max: 4 }),
      y: fc.integer({ min: -4, max: 4 }),
      owner: fc.integer({ min: 0, max: 2 }),
      malformed: fc.boolean(),
    }),
  },
  {
    weight: 6,
    arbitrary: fc.record({
      kind: fc.constant('move' as const),
      claim: fc.nat(),
      text: fc.constantFrom('heartbeat', 'harvest', 'build farm', 'build storehouse', 'tend 0', 'salvage'),
      hoursBack: fc.integer({ min: 0, max: 30 }),
      stranger: fc.boolean(),
    }),
  },
  { weight: 3, arbitrary: fc.constant({ kind: 'poll' as const }) },
  {
    weight: 1,
    arbitrary: fc.record({
      kind: fc.constant('replace' as const),
      newGenesis: fc.boolean(),
      keep: fc.nat(40),
    }),
  },
);

// A read's value or its failure's message, so that failing reads compare too.
const settled = <T>(read: Promise<T>): Promise<{ value: T } | { error: string }> =>
  read.then(
    (value) => ({ value }),
    (error: unknown) => ({ error: (error as Error).message }),
  );

describe('reading the world', () => {
  it('reads on from its cursors to the same map and claims as a read from the start', async () => {
    await fc.assert(
      fc.asyncProperty(
        fc.array(event, { maxLength: 60 }),
        fc.integer({ min: 1, max: 4 }),
        async (events, pageSize) => {
          const chain = new ModelChain();
          const auth = serve(chain);
          const reader = new WorldReader(pageSize);
          const claims = (): string[] => chain.actions.filter((a) => a.parent === null).map((a) => a.id);
          const owners = [ADDRESS, 'nlrt1garbled', ADDRESS.toUpperCase()];
          // Claims read before stay asked for after the world changed under them.
          let lookedAt: string[] = [];
          const check = async () => {
            expect(await reader.listClaims(auth)).toEqual(await listClaims(auth));
            for (const id of [...claims().slice(0, 3), ...lookedAt]) {
              expect(await settled(reader.loadClaim(auth, id))).toEqual(await settled(loadClaim(auth, id)));
            }
            lookedAt = claims().slice(0, 3);
          };
          for (const e of events) {
            if (e.kind === 'claim') {
              const name = `Claim ${chain.actions.length}`;
              chain.add(null, name, e.malformed ? 'no header' : header(name, e.x, e.y), owners[e.owner]!);
            } else if (e.kind === 'move') {
              const ids = claims();
              if (ids.length === 0) continue;
              const last = chain.actions.at(-1)!.created_at;
              const body = `${e.text} #${last - e.hoursBack * 3_600_000}~`;
              chain.add(ids[e.claim % ids.length]!, '', body, e.stranger ? STRANGER : KEY);
            } else if (e.kind === 'replace') {
              chain.replace(e.newGenesis, e.keep);
            } else {
              await check();
            }
          }
          await check();
        },
      ),
      { numRuns: 150 },
    );
  });

  it('asks an unchanged world one small question a listing and gives back the same objects', async () => {
    const chain = new ModelChain();
    const auth = serve(chain);
    const claim = chain.add(null, 'Vent', header('Vent', 0, 0), ADDRESS);
    for (let i = 0; i < 25; i += 1) chain.add(claim, '', `heartbeat #${T0 + i}~`, KEY);
    const reader = new WorldReader(10);
    const map = await reader.listClaims(auth);
    const loaded = await reader.loadClaim(auth, claim);
    expect(loaded.state.moves).toHaveLength(25);
    chain.calls = [];
    expect(await reader.listClaims(auth)).toBe(map);
    expect(await reader.loadClaim(auth, claim)).toBe(loaded);
    // The claim post is read once; each listing is one page from the cursor.
    expect(chain.calls).toEqual(['list_space_posts', 'get_replies']);
  });

  it('keeps what the later of two overlapping reads found, whichever answer comes last', async () => {
    const chain = new ModelChain();
    const claim = chain.add(null, 'Vent', header('Vent', 0, 0), ADDRESS);
    const auth = serve(chain);
    const reader = new WorldReader();
    await reader.listClaims(auth);
    await reader.loadClaim(auth, claim);
    // The first read's answers are held back until the second has seen a new claim and move.
    const held: Array<() => void> = [];
    const fetchNow = globalThis.fetch;
    let holding = true;
    vi.stubGlobal('fetch', (url: string, init: RequestInit) =>
      holding
        ? new Promise<Response>((resolve) => held.push(() => resolve(fetchNow(url, init))))
        : fetchNow(url, init),
    );
    const earlierMap = reader.listClaims(auth);
    const earlierClaim = reader.loadClaim(auth, claim);
    holding = false;
    chain.add(null, 'Reef', header('Reef', 5, 5), ADDRESS);
    chain.add(claim, '', `heartbeat #${T0}~`, KEY);
    const laterMap = await reader.listClaims(auth);
    const laterClaim = await reader.loadClaim(auth, claim);
    chain.replace(false, 1);
    for (const release of held) release();
    expect(await earlierMap).toBe(laterMap);
    expect(await earlierClaim).toBe(laterClaim);
    expect(laterMap).toHaveLength(2);
    expect(laterClaim.state.moves).toHaveLength(1);
  });

  it('fails on a page without its list or cursor, and on a listing that never ends', async () => {
    const auth: RpcAuth = { endpoint: 'http://127.0.0.1:2', authHeader: null };
    const answer = (result: unknown) =>
      vi.stubGlobal('fetch', async () => new Response(JSON.stringify({ result })));
    answer({ cursor: 'c' });
    await expect(listClaims(auth)).rejects.toThrow('list_space_posts: reply has no items list');
    answer({ items: [] });
    await expect(listClaims(auth)).rejects.toThrow('list_space_posts: reply has no cursor');
    answer({ items: [], cursor: 'c', more: true });
    await expect(readListing(auth, 'list_space_posts', { space_id: SKARROW_SPACE }, 'items')).rejects.toThrow(
      'list_space_posts: the listing did not end within 100000 pages',
    );
  });
});
