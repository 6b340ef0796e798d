import { afterEach, describe, expect, it, vi } from 'vitest';
import { bech32, bech32m } from '@scure/base';
import {
  addressToPubkeyHex,
  claimPostBody,
  foundClaim,
  listClaims,
  loadClaim,
  mapInputs,
  submitSkarrowMove,
  submittedBody,
} from './skarrowNet.ts';
import { SKARROW_SPACE } from '../engine/skarrowEngine.ts';
import { nodeIdentity, type NodeIdentity, type RpcAuth } from './nodeRpc.ts';
import { hashInput, leadingZeroBits, type PoWChallenge } from '../../client/actionPow.ts';
import { actionSignaturePreimage, contentHashForPost, contentHashForReply } from '../../client/signAction.ts';
import { loadArgon2id } from '../../client/argon2id.ts';

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const KEY = 'f22b0e3e79d723432be4a1248aa0d55e8a945ddbc4cb055c8a0cf143f1452740';
const ADDRESS = 'nlrt1qrezkr3708tjxsetujsjfz4q640g49zam0zvkp2u3gx0zsl3g5n5q8esxjq';

const encodeWith = (coder: typeof bech32m, prefix: string, bytes: number[]) =>
  coder.encode(prefix, coder.toWords(Uint8Array.from(bytes)), 120);

describe('addressToPubkeyHex', () => {
  const keyBytes = [...Buffer.from(KEY, 'hex')];

  it('decodes a node address to its key, in any letter case', () => {
    expect(addressToPubkeyHex(ADDRESS)).toBe(KEY);
    expect(addressToPubkeyHex(ADDRESS.toUpperCase())).toBe(KEY);
    expect(addressToPubkeyHex('nlRT1' + ADDRESS.slice(5))).toBe(KEY);
    // the human-readable part and the version byte are not examined
    expect(addressToPubkeyHex(encodeWith(bech32m, 'zz', [7, ...keyBytes]))).toBe(KEY);
  });

  it.each([
    // valid BIP-350 strings whose payloads are not a version byte and a 32-byte key
    'A1LQFN3A',
    'a1lqfn3a',
    'an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6',
    'abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx',
    '11llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllludsr8',
    'split1checkupstagehandshakeupstreamerranterredcaperredlc445v',
    '?1v759aa',
    // invalid BIP-350 strings
    '\x201xj0phk',
    '\x7f1g6xzxy',
    '\x801vctc34',
    'an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11429t5a',
    'qyrz8wqd2c9m',
    '1qyrz8wqd2c9m',
    'y1b0jsk6g',
    'lt1igcx5c0',
    'in1muywd',
    'mm1crxm3i',
    'au1s5cgom',
    'M1VUXWEZ',
    '16plkw9',
    '1p2gdwpf',
    '',
  ])('gives the empty text for %j', (address) => {
    expect(addressToPubkeyHex(address)).toBe('');
  });

  it('rejects one altered character, 32- and 34-byte payloads, and a bech32 (not m) checksum', () => {
    const altered = ADDRESS.slice(0, 20) + (ADDRESS[20] === 'q' ? 'p' : 'q') + ADDRESS.slice(21);
    expect(addressToPubkeyHex(altered)).toBe('');
    expect(addressToPubkeyHex(encodeWith(bech32m, 'nlrt', keyBytes))).toBe('');
    expect(addressToPubkeyHex(encodeWith(bech32m, 'nlrt', [0, ...keyBytes, 1]))).toBe('');
    expect(addressToPubkeyHex(encodeWith(bech32, 'nlrt', [0, ...keyBytes]))).toBe('');
    expect(addressToPubkeyHex(ADDRESS + 'q'.repeat(30))).toBe('');
    expect(addressToPubkeyHex(undefined)).toBe('');
  });
});

describe('map inputs', () => {
  const header = '{"v":1,"kind":"skarrow-claim","name":"Vent","x":3,"y":-2}';
  const item = (extra: Record<string, unknown>) => ({
    content_id: 'sha256:01',
    author_id: ADDRESS,
    parent_id: null,
    created_at: 5,
    title: 'Vent',
    body: `Vent\n\nVent\n\n${header}`,
    ...extra,
  });

  it('strips the title and blank line from the stored text', () => {
    expect(mapInputs([item({})])).toEqual([
      { claimId: 'sha256:01', owner: ADDRESS, body: `Vent\n\n${header}`, created_at: 5 },
    ]);
  });

  it.each([
    [null, 'Vent\n\nVent'],
    ['', '\n\nx'],
    ['Reef', 'Vent\n\nx'],
    ['Vent', 'Vent\nx'],
  ])('keeps the stored text whole for title %j', (title, body) => {
    expect(submittedBody(title, body)).toBe(body);
    expect(mapInputs([item({ title, body })])[0]!.body).toBe(body);
  });

  it('drops replies and bodiless items, keeps unparsable bodies', () => {
    expect(
      mapInputs([
        item({ parent_id: 'sha256:00' }),
        item({ body: null }),
        item({ body: undefined }),
        null,
        item({ body: 'x' }),
      ]),
    ).toHaveLength(1);
  });
});

// A scripted node over a stubbed fetch, recording the raw request bodies.
function fakeNode(handlers: Record<string, (params: Record<string, unknown>) => unknown>) {
  const raw: string[] = [];
  vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
    const body = String(init.body);
    raw.push(body);
    const { method, params } = JSON.parse(body) as { method: string; params: Record<string, unknown> };
    const handler = handlers[method];
    if (handler === undefined)
      return new Response(JSON.stringify({ error: { code: -32601, message: 'Method not found' } }));
    try {
      return new Response(JSON.stringify({ result: handler(params) }));
    } catch (error) {
      return new Response(JSON.stringify({ error: { code: -32000, message: (error as Error).message } }));
    }
  });
  return raw;
}

let port = 41000;
const freshAuth = (): RpcAuth => ({ endpoint: `http://127.0.0.1:${(port += 1)}`, authHeader: null });

describe('publishing', () => {
  const signature = 'ab'.repeat(64);
  const node = (submitted: Array<Record<string, unknown>>, signed: string[]) => ({
    get_info: () => ({ network: 'regtest' }),
    get_identity_info: () => ({ has_identity: true, public_key: KEY, address: ADDRESS }),
    sign_message: (params: Record<string, unknown>) => {
      signed.push(params.message as string);
      return { signature, public_key: KEY };
    },
    submit_reply: (params: Record<string, unknown>) => {
      submitted.push(params);
      return { content_id: 'sha256:reply' };
    },
    submit_post: (params: Record<string, unknown>) => {
      submitted.push(params);
      return { content_id: 'sha256:post' };
    },
  });

  async function verifyWork(params: Record<string, unknown>, actionType: 2 | 3, contentHash: Uint8Array) {
    const challenge: PoWChallenge = {
      actionType,
      contentHash,
      authorId: Buffer.from(KEY, 'hex'),
      timestamp: params.timestamp as number,
      difficulty: params.pow_difficulty as number,
      nonceSpace: Buffer.from(params.pow_nonce_space as string, 'hex'),
    };
    const argon2 = await loadArgon2id();
    const hash = argon2.hash(
      hashInput(challenge, BigInt(params.pow_nonce as number)),
      challenge.nonceSpace,
      1,
      1024,
      1,
    );
    expect(Buffer.from(hash).toString('hex')).toBe(params.pow_hash);
    expect(leadingZeroBits(hash)).toBeGreaterThanOrEqual(4);
  }

  const WORK_MEMBERS = [
    'author_id',
    'pow_nonce',
    'pow_difficulty',
    'pow_nonce_space',
    'pow_hash',
    'signature',
    'timestamp',
  ];
  const CLAIM_HEADER = '{"v":1,"kind":"skarrow-claim","name":"Vent \\"A\\"","x":3,"y":-2}';

  it.each([
    {
      what: 'a move is stamped, mined, signed and submitted as a reply with one timestamp throughout',
      publish: (auth: RpcAuth, identity: NodeIdentity) =>
        submitSkarrowMove(auth, identity, 'sha256:claim', 'harvest'),
      contentId: 'sha256:reply',
      members: ['parent_id', 'body', ...WORK_MEMBERS],
      actionType: 3 as const,
      contentHash: (params: Record<string, unknown>) => contentHashForReply(params.body as string),
      check: (params: Record<string, unknown>, before: number, after: number) => {
        const ms = Number(/^harvest #(\d+)~$/.exec(params.body as string)?.[1]);
        expect(ms).toBeGreaterThanOrEqual(before);
        expect(ms).toBeLessThanOrEqual(after);
        expect(params).toMatchObject({ parent_id: 'sha256:claim' });
      },
    },
    {
      what: 'a move takes its authoring time from the clock it is handed',
      publish: (auth: RpcAuth, identity: NodeIdentity) =>
        submitSkarrowMove(auth, identity, 'sha256:claim', 'tend 0', () => 1_700_000_000_123),
      contentId: 'sha256:reply',
      members: ['parent_id', 'body', ...WORK_MEMBERS],
      actionType: 3 as const,
      contentHash: (params: Record<string, unknown>) => contentHashForReply(params.body as string),
      check: (params: Record<string, unknown>) => {
        expect(params.body).toBe('tend 0 #1700000000123~');
      },
    },
    {
      what: 'a claim posts title N and body N, blank line, header, in the game space',
      publish: (auth: RpcAuth, identity: NodeIdentity) => foundClaim(auth, identity, 'Vent "A"', 3, -2),
      contentId: 'sha256:post',
      members: ['space_id', 'title', 'body', ...WORK_MEMBERS],
      actionType: 2 as const,
      contentHash: (params: Record<string, unknown>) => contentHashForPost('Vent "A"', params.body as string),
      check: (params: Record<string, unknown>) => {
        expect(params).toMatchObject({
          space_id: SKARROW_SPACE,
          title: 'Vent "A"',
          body: `Vent "A"\n\n${CLAIM_HEADER}`,
        });
        expect(claimPostBody('Vent "A"', 3, -2)).toBe(params.body);
      },
    },
  ])('$what', async ({ publish, contentId, members, actionType, contentHash, check }) => {
    const submitted: Array<Record<string, unknown>> = [];
    const signed: string[] = [];
    const raw = fakeNode(node(submitted, signed));
    const auth = freshAuth();
    const identity = await nodeIdentity(auth);
    const before = Date.now();
    await expect(publish(auth, identity)).resolves.toBe(contentId);
    const after = Date.now();

    const params = submitted[0]!;
    expect(Object.keys(params)).toEqual(members);
    check(params, before, after);
    expect(params).toMatchObject({ author_id: KEY, pow_difficulty: 4, signature });
    expect(raw.at(-1)).toMatch(/"pow_nonce":\d+,/);
    const hash = contentHash(params);
    await verifyWork(params, actionType, hash);
    expect(signed).toEqual([
      Buffer.from(actionSignaturePreimage(hash, params.timestamp as number)).toString('hex'),
    ]);
  });

  it('fails with the node refusal, an odd public key before any work, and a reply without an id', async () => {
    fakeNode({
      ...node([], []),
      submit_reply: () => {
        throw new Error('author not sponsored');
      },
    });
    const auth = freshAuth();
    const identity = await nodeIdentity(auth);
    await expect(submitSkarrowMove(auth, identity, 'sha256:c', 'heartbeat')).rejects.toThrow(
      /^RPC Error -32000: author not sponsored$/,
    );
    await expect(
      submitSkarrowMove(auth, { ...identity, publicKeyHex: 'abc' }, 'sha256:c', 'heartbeat'),
    ).rejects.toThrow('Hex string must have even length');
    fakeNode({ ...node([], []), submit_reply: () => ({}) });
    await expect(submitSkarrowMove(auth, identity, 'sha256:c', 'heartbeat')).rejects.toThrow(
      'submit_reply: reply has no content_id',
    );
  });
});

describe('reading', () => {
  const header = { v: 1, kind: 'skarrow-claim', name: 'Vent', x: 0, y: 0 } as const;
  const claimBody = `Vent\n\n${JSON.stringify(header)}`;

  it('lists the posts of the space from the beginning and folds the claims', async () => {
    const raw = fakeNode({
      list_space_posts: () => ({
        cursor: 'c1',
        more: false,
        items: [
          {
            content_id: 'sha256:aa',
            author_id: ADDRESS,
            title: 'Vent',
            body: `Vent\n\n${claimBody}`,
            parent_id: null,
            created_at: 10,
          },
          {
            content_id: 'sha256:bb',
            author_id: ADDRESS,
            title: 'Near',
            body: 'Near\n\nnot a header',
            parent_id: null,
            created_at: 20,
          },
        ],
      }),
    });
    const claims = await listClaims(freshAuth());
    expect(JSON.parse(raw[0]!).params).toEqual({ space_id: SKARROW_SPACE, limit: 1000, after: '' });
    expect(raw[0]).toContain('"params":{"space_id":');
    const vent = claims.find((claim) => claim.claimId === 'sha256:aa');
    expect(vent).toMatchObject({ owner: ADDRESS, accepted: true, header: { name: 'Vent' } });
    expect(claims.find((claim) => claim.claimId === 'sha256:bb')?.accepted).toBe(false);
  });

  it('loads a claim: owner decoded, direct replies folded', async () => {
    const ms = Date.UTC(2026, 0, 5, 12);
    const raw = fakeNode({
      get_content: () => ({ author_id: ADDRESS, body: claimBody }),
      get_replies: () => ({
        cursor: 'c1',
        replies: [
          {
            content_id: 'sha256:r1',
            author_id: KEY,
            body: `build farm #${ms}~`,
            created_at: ms + 5,
            block_height: 3,
          },
          { content_id: 'sha256:r2', author_id: KEY, created_at: ms + 6 },
        ],
      }),
    });
    const loaded = await loadClaim(freshAuth(), 'sha256:aa');
    expect(JSON.parse(raw[1]!).params).toEqual({
      content_id: 'sha256:aa',
      depth_limit: 1,
      limit: 1000,
      after: '',
    });
    expect(loaded.header).toEqual(header);
    expect(loaded.owner).toBe(ADDRESS);
    expect(loaded.state.structures.map((structure) => structure.kind)).toEqual(['farm']);
    expect(loaded.state.moves.map((move) => move.outcome)).toEqual(['ok', 'rejected-malformed']);
  });

  it('fails for a post that is not a claim, and for missing lists', async () => {
    fakeNode({ get_content: () => ({ author_id: ADDRESS, body: 'just words' }) });
    await expect(loadClaim(freshAuth(), 'sha256:zz')).rejects.toThrow(
      new Error('loadClaim: sha256:zz is not a valid skarrow claim (malformed or missing header)'),
    );
    fakeNode({ list_space_posts: () => ({}) });
    await expect(listClaims(freshAuth())).rejects.toThrow(
      new Error('list_space_posts: reply has no items list'),
    );
    fakeNode({ get_content: () => ({ author_id: 'garbled', body: claimBody }), get_replies: () => ({}) });
    await expect(loadClaim(freshAuth(), 'sha256:aa')).rejects.toThrow(
      new Error('get_replies: reply has no replies list'),
    );
  });
});
