import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  DEFAULT_ENDPOINT,
  nodeIdentity,
  originAllowed,
  resolveAuthFrom,
  rpcCall,
  type MessageSource,
  type ResolveEnvironment,
  type RpcAuth,
} from './nodeRpc.ts';
import { signAction } from '../../client/signAction.ts';

interface Sent {
  url: string;
  headers: Record<string, string>;
  body: string;
}

const auth: RpcAuth = {
  endpoint: 'http://127.0.0.1:29736/rpc',
  authHeader: 'Basic X19jb29raWVfXzpzZWNyZXQ=',
};

function stubFetch(answer: (sent: Sent) => Response): Sent[] {
  const sent: Sent[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const record = { url, headers: init.headers as Record<string, string>, body: String(init.body) };
    sent.push(record);
    return answer(record);
  });
  return sent;
}

const json = (value: unknown, status = 200, statusText = 'OK') =>
  new Response(JSON.stringify(value), {
    status,
    statusText,
    headers: { 'Content-Type': 'application/json' },
  });

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('rpcCall', () => {
  it('posts a compact envelope with its members in order, to the endpoint unchanged', async () => {
    const sent = stubFetch(() => json({ jsonrpc: '2.0', result: { ok: 1 }, id: 99 }));
    await expect(rpcCall(auth, 'get_replies', { content_id: 'sha256:ab', limit: 1000 })).resolves.toEqual({
      ok: 1,
    });
    expect(sent).toHaveLength(1);
    expect(sent[0]!.url).toBe(auth.endpoint);
    expect(sent[0]!.body).toMatch(
      /^\{"jsonrpc":"2\.0","method":"get_replies","params":\{"content_id":"sha256:ab","limit":1000\},"id":\d+\}$/,
    );
    expect(sent[0]!.headers).toEqual({ 'Content-Type': 'application/json', Authorization: auth.authHeader });
  });

  it('sends the empty object for a missing parameter value and no Authorization without a header', async () => {
    const sent = stubFetch(() => json({ result: null }));
    for (const header of [null, '']) {
      await rpcCall({ endpoint: 'http://127.0.0.1:9736', authHeader: header }, 'get_info');
    }
    for (const request of sent) {
      expect(JSON.parse(request.body).params).toEqual({});
      expect(request.headers).toEqual({ 'Content-Type': 'application/json' });
    }
  });

  it('numbers requests n, n+1, n+2 across different callers', async () => {
    const sent = stubFetch(() => json({ result: 1 }));
    await rpcCall(auth, 'get_info', {});
    await rpcCall({ endpoint: 'http://127.0.0.1:1', authHeader: null }, 'get_identity_info', {});
    await Promise.all([rpcCall(auth, 'a'), rpcCall(auth, 'b')]);
    const ids = sent.map((request) => JSON.parse(request.body).id as number);
    expect(ids.slice(1)).toEqual([ids[0]! + 1, ids[0]! + 2, ids[0]! + 3]);
  });

  it.each([
    [
      'HTTP error with a body',
      () => new Response('cookie rejected', { status: 401, statusText: 'Unauthorized' }),
      'HTTP 401: Unauthorized - cookie rejected',
    ],
    [
      'HTTP error with an empty body',
      () => new Response('', { status: 500, statusText: 'Internal Server Error' }),
      'HTTP 500: Internal Server Error',
    ],
    [
      'error and result together',
      () => json({ result: { content_id: 'x' }, error: { code: -32001, message: 'author not sponsored' } }),
      'RPC Error -32001: author not sponsored',
    ],
    [
      'error with data',
      () => json({ error: { code: -32602, message: 'bad params', data: { field: 'x' } }, id: 1 }),
      'RPC Error -32602: bad params',
    ],
  ])('fails on %s', async (_case, answer, message) => {
    stubFetch(answer);
    await expect(rpcCall(auth, 'submit_reply', {})).rejects.toThrow(new Error(message));
  });

  it('gives the result when error is null, and the JSON reader message for a non-JSON body', async () => {
    stubFetch(() => json({ result: 7, error: null }));
    await expect(rpcCall(auth, 'x')).resolves.toBe(7);
    stubFetch(() => new Response('<html>', { status: 200 }));
    let expected = '';
    try {
      JSON.parse('<html>');
    } catch (error) {
      expected = (error as Error).message;
    }
    await expect(rpcCall(auth, 'x')).rejects.toThrow(expected);
  });

  it('passes the HTTP client failure through unchanged', async () => {
    const failure = new TypeError('fetch failed');
    vi.stubGlobal('fetch', async () => {
      throw failure;
    });
    await expect(rpcCall(auth, 'get_info')).rejects.toBe(failure);
  });
});

describe('origin test', () => {
  it.each([
    ['', true],
    ['http://localhost:5195', true],
    ['http://localhost', true],
    ['http://127.0.0.1:8080', true],
    ['skarrow://localhost', true],
    ['https://localhost:443', true],
    ['https://127.0.0.1', false],
    ['http://localhost.evil.example', false],
    ['http://localhostx:80', false],
    ['http://evil-localhost', false],
    ['http://evil-localhost:5195', false],
    ['http://sub.localhost', false],
    ['http://127.0.0.1.evil.example', false],
    ['http://127.0.0.10', false],
    ['ftp://localhost', false],
    ['skarrow://localhost.evil', false],
    ['ws://localhost:5195', false],
    ['http://[::1]:5195', false],
    ['http://localhost:5195/path', true],
    ['http://example.com', false],
    ['null', false],
    ['app://page', true], // the page's own origin
  ])('%s passes: %s', (origin, allowed) => {
    expect(originAllowed(origin, 'app://page')).toBe(allowed);
  });
});

class FakeWindow implements MessageSource {
  listeners = new Set<(event: MessageEvent) => void>();
  addEventListener(_type: 'message', listener: (event: MessageEvent) => void) {
    this.listeners.add(listener);
  }
  removeEventListener(_type: 'message', listener: (event: MessageEvent) => void) {
    this.listeners.delete(listener);
  }
  post(data: unknown, origin: string) {
    for (const listener of [...this.listeners]) listener({ data, origin } as MessageEvent);
  }
}

describe('resolveAuth', () => {
  let page: FakeWindow;
  const shellConfig = { endpoint: 'http://127.0.0.1:29737', auth: 'Basic abc=' };
  const env = (overrides: Partial<ResolveEnvironment>): ResolveEnvironment => ({
    bridge: undefined,
    messages: page,
    pageOrigin: 'skarrow://localhost',
    buildEndpoint: undefined,
    waitMs: 10_000,
    ...overrides,
  });

  beforeEach(() => {
    page = new FakeWindow();
    vi.useFakeTimers();
  });

  it('asks the shell first when the bridge is visible, carrying auth unchanged', async () => {
    const invoke = vi.fn(async () => ({ ...shellConfig, extra: 1 }));
    await expect(resolveAuthFrom(env({ bridge: { invoke } }))).resolves.toEqual({
      endpoint: shellConfig.endpoint,
      authHeader: shellConfig.auth,
    });
    expect(invoke).toHaveBeenCalledWith('get_rpc_config');
    expect(page.listeners.size).toBe(0);
  });

  it('falls back from a failing shell to a 10 s parent wait, then the loopback default', async () => {
    const invoke = vi.fn(async () => {
      throw 'node not running: .rpc_addr missing';
    });
    const result = resolveAuthFrom(env({ bridge: { invoke } }));
    await vi.advanceTimersByTimeAsync(9_999);
    expect(page.listeners.size).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await expect(result).resolves.toEqual({ endpoint: DEFAULT_ENDPOINT, authHeader: null });
    expect(page.listeners.size).toBe(0);
  });

  it.each([
    ['an empty endpoint', { endpoint: '', auth: 'x' }],
    ['no endpoint', { auth: 'x' }],
    ['a non-object', 'http://127.0.0.1:1'],
  ])('treats a shell answer with %s as nothing', async (_case, answer) => {
    const result = resolveAuthFrom(
      env({ bridge: { invoke: async () => answer }, buildEndpoint: '  http://127.0.0.1:7000  ' }),
    );
    await vi.advanceTimersByTimeAsync(10_000);
    await expect(result).resolves.toEqual({ endpoint: 'http://127.0.0.1:7000', authHeader: null });
  });

  it('gives null authHeader when the shell answers auth null', async () => {
    const invoke = async () => ({ endpoint: shellConfig.endpoint, auth: null });
    await expect(resolveAuthFrom(env({ bridge: { invoke } }))).resolves.toEqual({
      endpoint: shellConfig.endpoint,
      authHeader: null,
    });
  });

  it('waits for the parent first without a bridge; ignores bad messages and accepts the first good one', async () => {
    const result = resolveAuthFrom(env({}));
    const good = {
      type: 'NAUTILINE_RPC_CONFIG',
      rpcEndpoint: 'http://127.0.0.1:9000',
      rpcAuth: 'Basic p',
      nodeAddress: 'n',
    };
    page.post({ ...good, rpcEndpoint: '' }, 'http://localhost:3000');
    page.post({ ...good, type: 'OTHER' }, 'http://localhost:3000');
    page.post(good, 'http://localhost.attacker.example');
    page.post('NAUTILINE_RPC_CONFIG', 'http://localhost:3000');
    expect(page.listeners.size).toBe(1);
    page.post(good, 'http://localhost:3000');
    expect(page.listeners.size).toBe(0);
    await expect(result).resolves.toEqual({ endpoint: good.rpcEndpoint, authHeader: 'Basic p' });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('gives no header for a parent message without rpcAuth', async () => {
    const result = resolveAuthFrom(env({}));
    page.post({ type: 'NAUTILINE_RPC_CONFIG', rpcEndpoint: 'http://127.0.0.1:9000' }, '');
    await expect(result).resolves.toEqual({ endpoint: 'http://127.0.0.1:9000', authHeader: null });
  });

  it('with a bridge, listens for the parent only after the shell has answered nothing', async () => {
    let answerShell: (value: unknown) => void = () => undefined;
    const invoke = () => new Promise<unknown>((resolve) => (answerShell = resolve));
    const result = resolveAuthFrom(env({ bridge: { invoke } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(page.listeners.size).toBe(0);
    answerShell(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(page.listeners.size).toBe(1);
    page.post(
      { type: 'NAUTILINE_RPC_CONFIG', rpcEndpoint: 'http://127.0.0.1:9100', rpcAuth: null },
      'http://127.0.0.1:1',
    );
    await expect(result).resolves.toEqual({ endpoint: 'http://127.0.0.1:9100', authHeader: null });
  });

  it('without a page or bridge settles on the build-time endpoint or the loopback default', async () => {
    await expect(resolveAuthFrom(env({ messages: undefined, buildEndpoint: '   ' }))).resolves.toEqual({
      endpoint: 'http://127.0.0.1:9736',
      authHeader: null,
    });
  });
});

describe('nodeIdentity', () => {
  const key = 'ab'.repeat(32);

  it.each([
    [{ has_identity: false, public_key: key, address: 'nl1x' }],
    [{ public_key: key, address: 'nl1x' }],
    [{ has_identity: true, public_key: key, address: null }],
    [{ has_identity: true, public_key: '', address: 'nl1x' }],
    [{ has_identity: true, address: 'nl1x' }],
    [null],
  ])('fails with "Node has no identity loaded" for %j', async (info) => {
    stubFetch(() => json({ result: info }));
    await expect(nodeIdentity(auth)).rejects.toThrow(new Error('Node has no identity loaded'));
  });

  it('adopts the two texts and signs through sign_message with lower-case hex', async () => {
    const sent = stubFetch((request) => {
      const method = JSON.parse(request.body).method as string;
      if (method === 'get_identity_info')
        return json({ result: { has_identity: true, public_key: key, address: 'nl1q' } });
      return json({ result: { signature: 'A1'.repeat(64), public_key: 'ignored' } });
    });
    const identity = await nodeIdentity(auth);
    expect(identity.publicKeyHex).toBe(key);
    expect(identity.address).toBe('nl1q');
    const signature = await identity.sign(new Uint8Array([0, 0xab, 0xff]));
    expect(signature).toEqual(new Uint8Array(64).fill(0xa1));
    expect(JSON.parse(sent[1]!.body)).toMatchObject({
      method: 'sign_message',
      params: { message: '00abff' },
    });
    expect(sent.map((request) => request.headers.Authorization)).toEqual([auth.authHeader, auth.authHeader]);
  });

  it.each([
    ['no signature', {}, 'signAction: signing failed (no keypair loaded?)'],
    ['a null result', null, 'signAction: signing failed (no keypair loaded?)'],
    [
      'a signature that is not hexadecimal',
      { signature: 'zz'.repeat(64) },
      'signAction: expected 64-byte signature, got 0',
    ],
  ])('a sign_message reply with %s fails action signing with its message', async (_case, result, message) => {
    stubFetch((request) =>
      JSON.parse(request.body).method === 'get_identity_info'
        ? json({ result: { has_identity: true, public_key: key, address: 'nl1q' } })
        : json({ result }),
    );
    const identity = await nodeIdentity(auth);
    await expect(
      signAction(identity.sign, { contentHash: new Uint8Array(32), timestamp: 1 }),
    ).rejects.toThrow(new Error(message));
  });

  it('passes a sign_message failure through unchanged', async () => {
    stubFetch((request) =>
      JSON.parse(request.body).method === 'get_identity_info'
        ? json({ result: { has_identity: true, public_key: key, address: 'nl1q' } })
        : json({ error: { code: -32010, message: 'identity locked' } }),
    );
    const identity = await nodeIdentity(auth);
    await expect(identity.sign(new Uint8Array(41))).rejects.toThrow('RPC Error -32010: identity locked');
  });
});
