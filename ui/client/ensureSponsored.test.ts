import { afterEach, describe, expect, it, vi } from 'vitest';
import { sha256 } from '@noble/hashes/sha2.js';
import {
  NO_OFFER_MESSAGE,
  TIMEOUT_MESSAGE,
  chooseOffer,
  claimPowInput,
  claimSignatureMessage,
  countsAsSponsored,
  ensureSponsored,
  type SponsorChannel,
  type SponsorshipOffer,
} from './ensureSponsored.ts';
import { NautilineRpc, credentialsFromAuthHeader } from './rpc.ts';
import { leadingZeroBits } from './powSearch.ts';

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const SPONSOR = 'ab'.repeat(32);
const OTHER = 'cd'.repeat(32);
const SPACE = 'skarrow-seafloor';
const rules = { preferredSponsorHex: SPONSOR, strictPreferred: true, requiredSpaceId: SPACE };

const offer = (id: string, extra: Partial<SponsorshipOffer> = {}): SponsorshipOffer => ({
  offer_id: id,
  sponsor_pubkey: SPONSOR,
  slots_remaining: 5,
  auto_approve: true,
  space_scope: null,
  ...extra,
});

describe('offer choice', () => {
  it.each([
    [
      'most slots among auto-approve',
      [offer('a', { slots_remaining: 5 }), offer('b', { slots_remaining: 7 })],
      'b',
    ],
    ['first listed on a tie', [offer('a', { slots_remaining: 7 }), offer('b', { slots_remaining: 7 })], 'a'],
    [
      'auto-approve with 1 slot over manual with 50',
      [offer('m', { auto_approve: false, slots_remaining: 50 }), offer('a', { slots_remaining: 1 })],
      'a',
    ],
    [
      'most slots when none auto-approves',
      [
        offer('m', { auto_approve: false, slots_remaining: 2 }),
        offer('n', { auto_approve: false, slots_remaining: 3 }),
      ],
      'n',
    ],
    [
      'another space is passed over; own space in upper case qualifies',
      [
        offer('x', { space_scope: 'elsewhere', slots_remaining: 99 }),
        offer('u', { space_scope: 'SKARROW-SEAFLOOR' }),
      ],
      'u',
    ],
    ['empty scope serves every space', [offer('e', { space_scope: '' })], 'e'],
    ['sponsor key in upper case matches', [offer('U', { sponsor_pubkey: SPONSOR.toUpperCase() })], 'U'],
    ['no slots left', [offer('z', { slots_remaining: 0 })], undefined],
    [
      'another sponsor is never taken',
      [offer('o', { sponsor_pubkey: OTHER, slots_remaining: 100 })],
      undefined,
    ],
    ['nothing listed', [], undefined],
  ])('%s', (_case, offers, chosen) => {
    expect(chooseOffer(offers, rules)?.offer_id).toBe(chosen);
  });

  it.each([
    ['every scope passes when the required space is empty', { requiredSpaceId: '' }, 's'],
    [
      'a strict run without a sponsor key takes no offer',
      { requiredSpaceId: '', preferredSponsorHex: '' },
      undefined,
    ],
    [
      'a lenient run falls back to another sponsor',
      { requiredSpaceId: '', preferredSponsorHex: 'ee'.repeat(32), strictPreferred: false },
      's',
    ],
  ])('%s', (_case, overrides, chosen) => {
    expect(chooseOffer([offer('s', { space_scope: 'any' })], { ...rules, ...overrides })?.offer_id).toBe(
      chosen,
    );
  });
});

describe('sponsorship status', () => {
  it.each([
    [{ has_sponsorship: true }, true],
    [{ has_sponsorship: false, is_sponsored: true }, false],
    [{ is_sponsored: true }, true],
    [{ has_sponsorship: null, is_sponsored: true }, true],
    [{ has_sponsorship: null, is_sponsored: false }, false],
    [{}, false],
    [null, false],
  ])('%j counts as sponsored: %s', (status, sponsored) => {
    expect(countsAsSponsored(status)).toBe(sponsored);
  });
});

describe('claim layouts', () => {
  it('the proof-of-work input is the nonce space and a little-endian nonce', () => {
    const input = claimPowInput(new Uint8Array(32).fill(9), 0x010203);
    expect(input.length).toBe(40);
    expect([...input.subarray(32)]).toEqual([3, 2, 1, 0, 0, 0, 0, 0]);
  });

  it('the signature message is 88 bytes with a big-endian timestamp at 48 to 55', () => {
    const hash = new Uint8Array(32).fill(0xee);
    const message = claimSignatureMessage('11'.repeat(16), '22'.repeat(32), 0x0a0b0c0d, hash);
    expect(message.length).toBe(88);
    expect([...message.subarray(0, 16)]).toEqual(new Array(16).fill(0x11));
    expect([...message.subarray(16, 48)]).toEqual(new Array(32).fill(0x22));
    expect([...message.subarray(48, 56)]).toEqual([0, 0, 0, 0, 0x0a, 0x0b, 0x0c, 0x0d]);
    expect([...message.subarray(56)]).toEqual([...hash]);
  });

  it('an offer id of another length shifts the later fields', () => {
    const message = claimSignatureMessage('11'.repeat(8), '22'.repeat(32), 1, new Uint8Array(32));
    expect(message.length).toBe(80);
    expect(message[47]).toBe(1);
  });

  it('odd hexadecimal fails with its own message', () => {
    expect(() => claimSignatureMessage('abc', '22'.repeat(32), 1, new Uint8Array(32))).toThrow(
      'Hex string must have even length',
    );
  });
});

interface Scripted {
  status: () => unknown;
  offers?: () => unknown;
  claim?: () => unknown;
}

function channel(script: Scripted) {
  const calls: Array<{ method: string; params: unknown }> = [];
  const rpc: SponsorChannel = {
    call: async <T>(method: string, params?: unknown): Promise<T> => {
      calls.push({ method, params });
      if (method === 'get_sponsorship_status') return script.status() as T;
      if (method === 'list_sponsorship_offers') return (script.offers ?? (() => ({ offers: [] })))() as T;
      if (method === 'claim_sponsorship_offer') return (script.claim ?? (() => ({ claim_id: 'c' })))() as T;
      throw new Error(`unexpected ${method}`);
    },
  };
  return { rpc, calls };
}

const identity = (signature: Uint8Array | null = new Uint8Array(64).fill(0x5a)) => {
  const signed: Uint8Array[] = [];
  return {
    signed,
    publicKeyHex: '33'.repeat(32),
    sign: async (message: Uint8Array) => {
      signed.push(message);
      return signature;
    },
  };
};

describe('ensureSponsored', () => {
  it('ends at once for a sponsored identity: no phase, no offers fetched', async () => {
    const { rpc, calls } = channel({ status: () => ({ has_sponsorship: true }) });
    const phases: string[] = [];
    await ensureSponsored(rpc, identity(), { ...rules, onProgress: (phase) => phases.push(phase) });
    expect(phases).toEqual([]);
    expect(calls).toEqual([{ method: 'get_sponsorship_status', params: { identity: '33'.repeat(32) } }]);
  });

  it('claims the chosen offer with mined work, a signed 88-byte message, and waits for approval', async () => {
    vi.useFakeTimers({ now: 1_700_000_000_500 });
    let approved = false;
    const { rpc, calls } = channel({
      status: () => {
        if (approved) return { has_sponsorship: true };
        throw new Error('HTTP 503: Service Unavailable'); // a failing check counts as not sponsored
      },
      offers: () => ({
        offers: [
          offer('99'.repeat(16), { sponsor_pubkey: OTHER, slots_remaining: 1000 }),
          offer('aa'.repeat(16), { requirements: { min_pow_difficulty: 6 } }),
        ],
      }),
    });
    const me = identity();
    const phases: string[] = [];
    const run = ensureSponsored(rpc, me, { ...rules, onProgress: (phase) => phases.push(phase) });
    await vi.advanceTimersByTimeAsync(170_000);
    expect(phases).toEqual([
      'Finding a sponsor',
      'Requesting sponsorship (proof-of-work)',
      'Waiting for approval',
    ]);
    approved = true;
    await vi.advanceTimersByTimeAsync(4_000);
    await expect(run).resolves.toBeUndefined();

    const claim = calls.find((call) => call.method === 'claim_sponsorship_offer')!.params as Record<
      string,
      unknown
    >;
    expect(Object.keys(claim)).toEqual([
      'offer_id',
      'claimant_pubkey',
      'application_text',
      'pow_nonce',
      'pow_difficulty',
      'pow_nonce_space',
      'pow_hash',
      'signature',
      'timestamp',
    ]);
    expect(claim).toMatchObject({
      offer_id: 'aa'.repeat(16),
      claimant_pubkey: '33'.repeat(32),
      application_text: null,
      pow_difficulty: 6,
      signature: '5a'.repeat(64),
      timestamp: 1_700_000_000,
    });
    expect(typeof claim.pow_nonce).toBe('number');
    const space = Buffer.from(claim.pow_nonce_space as string, 'hex');
    const hash = sha256(claimPowInput(space, claim.pow_nonce as number));
    expect(Buffer.from(hash).toString('hex')).toBe(claim.pow_hash);
    expect(leadingZeroBits(hash)).toBeGreaterThanOrEqual(6);
    expect(me.signed).toEqual([claimSignatureMessage('aa'.repeat(16), '33'.repeat(32), 1_700_000_000, hash)]);
  });

  it('mines an offer with difficulty 0 or none at difficulty 1', async () => {
    for (const requirements of [{ min_pow_difficulty: 0 }, {}, undefined]) {
      const { rpc, calls } = channel({
        status: (() => {
          let n = 0;
          return () => ({ has_sponsorship: n++ > 0 });
        })(),
        offers: () => ({ offers: [offer('aa'.repeat(16), { requirements })] }),
      });
      vi.useFakeTimers();
      const run = ensureSponsored(rpc, identity(), rules);
      await vi.advanceTimersByTimeAsync(4_000);
      await run;
      vi.useRealTimers();
      const claim = calls.find((call) => call.method === 'claim_sponsorship_offer')!.params as {
        pow_difficulty: number;
      };
      expect(claim.pow_difficulty).toBe(1);
    }
  });

  it.each([
    ['only another sponsor has slots', () => ({ offers: [offer('o', { sponsor_pubkey: OTHER })] })],
    ['the offers call fails', () => Promise.reject(new Error('HTTP 500: x'))],
    ['the reply has no list', () => ({})],
  ])('fails with the onboarding message when %s', async (_case, offers) => {
    const { rpc } = channel({ status: () => ({ has_sponsorship: false }), offers });
    await expect(ensureSponsored(rpc, identity(), rules)).rejects.toThrow(new Error(NO_OFFER_MESSAGE));
  });

  it('fails when the signer gives nothing, and passes a claim refusal through', async () => {
    const offers = () => ({ offers: [offer('aa'.repeat(16))] });
    const unsigned = channel({ status: () => ({}), offers });
    await expect(ensureSponsored(unsigned.rpc, identity(null), rules)).rejects.toThrow(
      new Error('signing the sponsorship request failed'),
    );
    expect(unsigned.calls.some((call) => call.method === 'claim_sponsorship_offer')).toBe(false);
    const refused = channel({
      status: () => ({}),
      offers,
      claim: () => Promise.reject(new Error('RPC Error -32050: offer exhausted')),
    });
    await expect(ensureSponsored(refused.rpc, identity(), rules)).rejects.toThrow(
      'RPC Error -32050: offer exhausted',
    );
  });

  it('gives up after the deadline with about 45 checks', async () => {
    vi.useFakeTimers();
    const { rpc, calls } = channel({
      status: () => ({ has_sponsorship: false }),
      offers: () => ({ offers: [offer('aa'.repeat(16))] }),
    });
    const run = ensureSponsored(rpc, identity(), rules);
    const outcome = expect(run).rejects.toThrow(new Error(TIMEOUT_MESSAGE));
    await vi.advanceTimersByTimeAsync(200_000);
    await outcome;
    const checks = calls.filter((call) => call.method === 'get_sponsorship_status').length - 1;
    expect(checks).toBe(45);
  });
});

describe('sponsorship channel', () => {
  const stub = (answer: () => Response | Promise<Response>) => {
    const sent: Array<{ headers: Record<string, string>; body: string; signal?: AbortSignal | null }> = [];
    vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
      sent.push({
        headers: init.headers as Record<string, string>,
        body: String(init.body),
        signal: init.signal,
      });
      return answer();
    });
    return sent;
  };

  it.each([
    [
      'Basic ' + Buffer.from('__cookie__:se:cret').toString('base64'),
      { username: '__cookie__', password: 'se:cret' },
    ],
    ['Basic ' + Buffer.from(':nouser').toString('base64'), undefined],
    ['Basic ' + Buffer.from('nocolon').toString('base64'), undefined],
    ['Basic !!!notbase64', undefined],
    ['Bearer abc', undefined],
    [null, undefined],
  ])('decodes %j', (header, credentials) => {
    expect(credentialsFromAuthHeader(header)).toEqual(credentials);
  });

  it('gives back exactly the header it was made from, and numbers its own requests from 1', async () => {
    const header = 'Basic ' + Buffer.from('__cookie__:0123abcd').toString('base64');
    const sent = stub(() => new Response('{"result":{"x":1}}'));
    const rpc = NautilineRpc.fromAuth({ endpoint: 'http://127.0.0.1:1', authHeader: header });
    await expect(rpc.call('get_sponsorship_status', { identity: 'k' })).resolves.toEqual({ x: 1 });
    await rpc.call('list_sponsorship_offers');
    expect(sent.map((request) => request.headers.Authorization)).toEqual([header, header]);
    expect(sent.map((request) => request.body)).toEqual([
      '{"jsonrpc":"2.0","method":"get_sponsorship_status","params":{"identity":"k"},"id":1}',
      '{"jsonrpc":"2.0","method":"list_sponsorship_offers","params":{},"id":2}',
    ]);
    const fresh = NautilineRpc.fromAuth({ endpoint: 'http://127.0.0.1:1', authHeader: 'garbage' });
    await fresh.call('get_info');
    expect(JSON.parse(sent[2]!.body).id).toBe(1);
    expect(sent[2]!.headers).toEqual({ 'Content-Type': 'application/json' });
  });

  it('fails on HTTP errors without the body, and on RPC errors', async () => {
    stub(() => new Response('body text', { status: 401, statusText: 'Unauthorized' }));
    const rpc = new NautilineRpc({ endpoint: 'http://127.0.0.1:1' });
    await expect(rpc.call('x')).rejects.toThrow(new Error('HTTP 401: Unauthorized'));
    stub(() => new Response('{"result":1,"error":{"code":-5,"message":"no"}}'));
    await expect(rpc.call('x')).rejects.toThrow(new Error('RPC Error -5: no'));
  });

  it('aborts a call after its time limit', async () => {
    vi.useFakeTimers();
    const sent = stub(() => new Promise<Response>(() => undefined));
    vi.stubGlobal(
      'fetch',
      (_url: string, init: RequestInit) =>
        new Promise<Response>((_resolve, reject) => {
          sent.push({ headers: {}, body: '', signal: init.signal });
          init.signal?.addEventListener('abort', () => reject(init.signal?.reason));
        }),
    );
    const rpc = new NautilineRpc({ endpoint: 'http://127.0.0.1:1' });
    const call = rpc.call('claim_sponsorship_offer', {});
    const outcome = expect(call).rejects.toMatchObject({ name: 'AbortError' });
    await vi.advanceTimersByTimeAsync(29_999);
    expect(sent[0]!.signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await outcome;
  });
});
