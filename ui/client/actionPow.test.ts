import { afterEach, describe, expect, it, vi } from 'vitest';
import { sha256 } from '@noble/hashes/sha2.js';
import {
  ActionType,
  TESTNET_CONFIG,
  TEST_CONFIG,
  computePow,
  createChallenge,
  detectNetwork,
  hashInput,
  leadingZeroBits,
  minePow,
  powProfile,
  powWorkerCount,
  searchPow,
  serializeChallenge,
  solutionToRpcParams,
  type PoWChallenge,
} from './actionPow.ts';
import { loadArgon2id } from './argon2id.ts';

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const fixed: PoWChallenge = {
  actionType: ActionType.Reply,
  contentHash: Uint8Array.from({ length: 32 }, (_, i) => i),
  authorId: Uint8Array.from({ length: 32 }, (_, i) => 0xa0 + (i % 16)),
  timestamp: 0x0102030405,
  difficulty: 8,
  nonceSpace: Uint8Array.from([0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7]),
};

describe('challenge layout', () => {
  it('serialises 82 bytes with a big-endian timestamp', () => {
    const bytes = serializeChallenge(fixed);
    expect(bytes.length).toBe(82);
    expect(bytes[0]).toBe(3);
    expect([...bytes.subarray(1, 33)]).toEqual([...fixed.contentHash]);
    expect([...bytes.subarray(33, 65)]).toEqual([...fixed.authorId]);
    expect([...bytes.subarray(65, 73)]).toEqual([0, 0, 0, 1, 2, 3, 4, 5]);
    expect(bytes[73]).toBe(8);
    expect([...bytes.subarray(74, 82)]).toEqual([...fixed.nonceSpace]);
  });

  it('puts nonce 5 big-endian at bytes 82 to 89 of the 90-byte input', () => {
    const input = hashInput(fixed, 5n);
    expect(input.length).toBe(90);
    expect([...input.subarray(82)]).toEqual([0, 0, 0, 0, 0, 0, 0, 5]);
    expect([...input.subarray(0, 82)]).toEqual([...serializeChallenge(fixed)]);
  });

  it('createChallenge hashes the content, reads the clock in seconds and draws fresh nonce space', () => {
    vi.useFakeTimers({ now: 1_700_000_000_999 });
    const content = new TextEncoder().encode('harvest #1~');
    const a = createChallenge(ActionType.Post, content, fixed.authorId, 10);
    const b = createChallenge(ActionType.Post, content, fixed.authorId, 10);
    expect(a.contentHash).toEqual(sha256(content));
    expect(a.timestamp).toBe(1_700_000_000);
    expect(a.nonceSpace.length).toBe(8);
    expect(a.nonceSpace).not.toEqual(b.nonceSpace);
    expect(a).toMatchObject({ actionType: 2, difficulty: 10 });
  });
});

describe('leading zero bits', () => {
  it.each([
    [[0x00, 0x1f], 11],
    [[0x80], 0],
    [[0x01, 0xff], 7],
    [[0x00, 0x00, 0x40], 17],
    [new Array(32).fill(0), 256],
  ])('%j has %i', (bytes, bits) => {
    expect(leadingZeroBits(Uint8Array.from(bytes))).toBe(bits);
  });
});

describe('profiles', () => {
  it.each([
    ['regtest', ActionType.Reply, 4, TEST_CONFIG],
    ['regtest', ActionType.Post, 4, TEST_CONFIG],
    ['regtest', ActionType.SpaceCreation, 4, TEST_CONFIG],
    ['testnet', ActionType.Reply, 8, TESTNET_CONFIG],
    ['mainnet', ActionType.Reply, 8, TESTNET_CONFIG],
    ['mainnet', ActionType.Post, 10, TESTNET_CONFIG],
    ['mainnet', ActionType.SpaceCreation, 12, TESTNET_CONFIG],
    ['testnet', ActionType.Engage, 6, TESTNET_CONFIG],
    ['testnet', ActionType.IdentityUpdate, 10, TESTNET_CONFIG],
    ['mainnet', ActionType.SpamAttestation, 12, TESTNET_CONFIG],
  ] as const)('%s %i: difficulty %i', (network, action, difficulty, config) => {
    expect(powProfile(network, action)).toEqual({ difficulty, config });
  });

  it('has the two Argon2id profiles', () => {
    expect(TESTNET_CONFIG).toEqual({ memoryKib: 8192, iterations: 1, parallelism: 2 });
    expect(TEST_CONFIG).toEqual({ memoryKib: 1024, iterations: 1, parallelism: 1 });
  });
});

describe('detectNetwork', () => {
  const stubInfo = (answer: () => Promise<Response>) => {
    const fetchStub = vi.fn(answer);
    vi.stubGlobal('fetch', fetchStub);
    return fetchStub;
  };
  const info = (network?: string) =>
    Promise.resolve(new Response(JSON.stringify({ result: network === undefined ? {} : { network } })));

  it.each([
    ['regtest', 'regtest'],
    ['TESTNET', 'testnet'],
    ['RegTest', 'regtest'],
    ['signet', 'mainnet'],
    ['', 'mainnet'],
    [undefined, 'mainnet'],
  ])('reads network %j as %s', async (network, kind) => {
    stubInfo(() => info(network));
    await expect(
      detectNetwork({ endpoint: `http://127.0.0.1/${String(network)}`, authHeader: null }),
    ).resolves.toBe(kind);
  });

  it('shares one lookup between concurrent callers and caches it', async () => {
    let release: () => void = () => undefined;
    const fetchStub = stubInfo(
      () =>
        new Promise<Response>(
          (resolve) => (release = () => resolve(new Response('{"result":{"network":"regtest"}}'))),
        ),
    );
    const auth = { endpoint: 'http://127.0.0.1:40001', authHeader: null };
    const first = detectNetwork(auth);
    const second = detectNetwork({ ...auth, authHeader: 'Basic other' });
    release();
    await expect(Promise.all([first, second])).resolves.toEqual(['regtest', 'regtest']);
    await expect(detectNetwork(auth)).resolves.toBe('regtest');
    expect(fetchStub).toHaveBeenCalledTimes(1);
  });

  it('caches a failed first lookup as mainnet for the rest of the run', async () => {
    const auth = { endpoint: 'http://127.0.0.1:40002', authHeader: null };
    stubInfo(() => Promise.reject(new TypeError('fetch failed')));
    await expect(detectNetwork(auth)).resolves.toBe('mainnet');
    const later = stubInfo(() => info('regtest'));
    await expect(detectNetwork(auth)).resolves.toBe('mainnet');
    expect(later).not.toHaveBeenCalled();
  });
});

describe('search', () => {
  // A stand-in hash that succeeds at a chosen attempt, so progress counting is exact.
  const succeedAt = (attempt: number) => {
    const seen: bigint[] = [];
    return {
      seen,
      hash: (input: Uint8Array) => {
        const nonce = new DataView(input.buffer, input.byteOffset).getBigUint64(82, false);
        seen.push(nonce);
        return seen.length === attempt ? new Uint8Array(32) : new Uint8Array(32).fill(0xff);
      },
    };
  };

  it.each([
    [10, 0],
    [25, 2],
    [1, 0],
    [31, 3],
  ])('a search ending at attempt %i reports progress %i times', (attempt, reports) => {
    const stub = succeedAt(attempt);
    const progress: number[] = [];
    const solution = searchPow(fixed, TEST_CONFIG, stub.hash, (attempts, elapsedMs, hashRate) => {
      progress.push(attempts);
      expect(elapsedMs).toBeGreaterThanOrEqual(0);
      expect(hashRate).toBeGreaterThanOrEqual(0);
    });
    expect(progress).toEqual(Array.from({ length: reports }, (_, i) => (i + 1) * 10));
    expect(solution.nonce).toBe(BigInt(attempt - 1));
    expect(stub.seen).toEqual(Array.from({ length: attempt }, (_, i) => BigInt(i)));
  });

  it.each([
    { lane: { first: 0, stride: 2 }, nonces: [0n, 2n, 4n] },
    { lane: { first: 2, stride: 3 }, nonces: [2n, 5n, 8n] },
  ])('searches its share $lane of the nonces and reports after every attempt', ({ lane, nonces }) => {
    const stub = succeedAt(3);
    const progress: number[] = [];
    const solution = searchPow(fixed, TEST_CONFIG, stub.hash, (attempts) => progress.push(attempts), lane);
    expect(stub.seen).toEqual(nonces);
    expect(solution.nonce).toBe(nonces[2]);
    expect(progress).toEqual([1, 2]);
  });

  it.each([
    { first: 0, stride: 0 },
    { first: -1, stride: 2 },
    { first: 0, stride: 1.5 },
  ])('refuses the nonce share $first + k × $stride', (lane) => {
    expect(() => searchPow(fixed, TEST_CONFIG, succeedAt(1).hash, undefined, lane)).toThrow(
      /invalid nonce lane/,
    );
  });

  it('finds a nonce whose Argon2id hash meets the difficulty, on the calling thread without workers', async () => {
    expect(typeof Worker).toBe('undefined');
    const challenge = { ...fixed, difficulty: 4 };
    const solution = await minePow(challenge, TEST_CONFIG);
    expect(leadingZeroBits(solution.hash)).toBeGreaterThanOrEqual(4);
    const argon2 = await loadArgon2id();
    expect(argon2.hash(hashInput(challenge, solution.nonce), challenge.nonceSpace, 1, 1024, 1)).toEqual(
      solution.hash,
    );
    const again = await computePow(challenge, TEST_CONFIG);
    expect(again.nonce).toBe(solution.nonce);
  });

  it('makes the submission members: decimal nonce, lower-case hex, the challenge timestamp', () => {
    const params = solutionToRpcParams({
      challenge: fixed,
      nonce: 1234567n,
      hash: new Uint8Array(32).fill(0xab),
    });
    expect(params).toEqual({
      pow_nonce: '1234567',
      pow_difficulty: 8,
      pow_nonce_space: 'f0f1f2f3f4f5f6f7',
      pow_hash: 'ab'.repeat(32),
      timestamp: 0x0102030405,
    });
  });
});

describe('minePow on a worker', () => {
  // Stands in for the browser's Worker so the page side of the protocol can be driven exactly.
  class FakeWorker {
    static last: FakeWorker | undefined;
    static all: FakeWorker[] = [];
    url: URL;
    options: WorkerOptions | undefined;
    posted: unknown[] = [];
    terminated = false;
    onmessage: ((event: MessageEvent) => void) | null = null;
    onerror: ((event: ErrorEvent) => void) | null = null;
    constructor(url: URL, options?: WorkerOptions) {
      this.url = url;
      this.options = options;
      FakeWorker.last = this;
      FakeWorker.all.push(this);
    }
    postMessage(message: unknown) {
      this.posted.push(message);
    }
    terminate() {
      this.terminated = true;
    }
    send(data: unknown) {
      this.onmessage?.({ data } as MessageEvent);
    }
  }

  const solution = { challenge: fixed, nonce: 12n, hash: new Uint8Array(32) };
  // Node.js has no ErrorEvent; the page side reads only these two members.
  const workerError = (message: string | undefined) =>
    ({ message: message ?? '', preventDefault: () => undefined }) as unknown as ErrorEvent;

  it('starts a module worker, sends the challenge and profile, relays progress and takes the solution', async () => {
    vi.stubGlobal('Worker', FakeWorker);
    const progress: number[][] = [];
    const mined = minePow(fixed, TESTNET_CONFIG, (...values) => progress.push(values));
    const worker = FakeWorker.last!;
    expect(worker.options).toEqual({ type: 'module' });
    expect(worker.url.pathname).toMatch(/\/client\/pow\.worker\.ts$/);
    expect(worker.posted).toEqual([
      { challenge: fixed, profile: TESTNET_CONFIG, lane: { first: 0, stride: 1 } },
    ]);
    worker.send({ type: 'progress', attempts: 10, elapsedMs: 100, hashRate: 100 });
    worker.send({ type: 'something-else' });
    worker.send(null);
    worker.send({ type: 'solution', solution });
    await expect(mined).resolves.toEqual(solution);
    expect(progress).toEqual([[10, 100, 100]]);
    expect(worker.terminated).toBe(true);
  });

  it.each([
    [
      'an error message',
      (w: FakeWorker) => w.send({ type: 'error', message: 'Argon2id: out of memory' }),
      'Argon2id: out of memory',
    ],
    [
      'a worker failure with text',
      (w: FakeWorker) => w.onerror?.(workerError('SyntaxError: x')),
      'SyntaxError: x',
    ],
    [
      'a worker failure without text',
      (w: FakeWorker) => w.onerror?.(workerError(undefined)),
      'pow worker error',
    ],
  ])('fails on %s and ends the worker', async (_case, fail, message) => {
    vi.stubGlobal('Worker', FakeWorker);
    const mined = minePow(fixed, TEST_CONFIG);
    fail(FakeWorker.last!);
    await expect(mined).rejects.toThrow(new Error(message));
    expect(FakeWorker.last!.terminated).toBe(true);
  });

  describe('split across workers', () => {
    const found = (nonce: bigint) => ({ type: 'solution', solution: { ...solution, nonce } });
    const progressOf = (attempts: number) => ({ type: 'progress', attempts, elapsedMs: 1, hashRate: 1 });

    it('gives each worker its share of the nonces and counts their attempts together', async () => {
      vi.stubGlobal('Worker', FakeWorker);
      FakeWorker.all = [];
      const progress: number[] = [];
      const mined = minePow(fixed, TEST_CONFIG, (attempts) => progress.push(attempts), 3);
      const workers = FakeWorker.all;
      expect(workers.map((w) => (w.posted[0] as { lane: unknown }).lane)).toEqual([
        { first: 0, stride: 3 },
        { first: 1, stride: 3 },
        { first: 2, stride: 3 },
      ]);
      for (let attempts = 1; attempts <= 4; attempts += 1) {
        for (const worker of workers) worker.send(progressOf(attempts));
      }
      workers[1]!.send(found(13n)); // worker 1's 5th attempt
      expect(progress).toEqual([10]);
      workers[0]!.send(progressOf(5)); // checked 0..12, next 15
      workers[2]!.send(progressOf(5)); // checked 2..14, next 17
      await expect(mined).resolves.toEqual({ ...solution, nonce: 13n });
      expect(workers.every((w) => w.terminated)).toBe(true);
    });

    it.each([
      {
        what: 'waits for a worker still below the solution, then takes the smaller one it finds',
        events: [
          [1, found(7n)],
          [0, progressOf(3)], // checked 0, 2, 4
          [0, found(6n)],
        ] as const,
        answer: 6n,
      },
      {
        what: 'takes a solution once the other worker has passed it without one',
        events: [
          [1, found(7n)],
          [0, progressOf(3)],
          [0, progressOf(4)], // checked 6, next 8
        ] as const,
        answer: 7n,
      },
      {
        what: 'keeps the smaller of two solutions whatever their order',
        events: [
          [0, found(10n)],
          [1, found(5n)],
        ] as const,
        answer: 5n,
      },
    ])('$what', async ({ events, answer }) => {
      vi.stubGlobal('Worker', FakeWorker);
      FakeWorker.all = [];
      let settled: bigint | undefined;
      const mined = minePow(fixed, TEST_CONFIG, undefined, 2).then((s) => (settled = s.nonce));
      const workers = FakeWorker.all;
      for (const [index, [k, message]] of events.entries()) {
        await Promise.resolve();
        expect({ before: index, settled }).toEqual({ before: index, settled: undefined });
        workers[k]!.send(message);
      }
      await mined;
      expect(settled).toBe(answer);
    });

    it('fails the whole run when one worker fails, and ends every worker', async () => {
      vi.stubGlobal('Worker', FakeWorker);
      FakeWorker.all = [];
      const mined = minePow(fixed, TEST_CONFIG, undefined, 2);
      FakeWorker.all[1]!.send({ type: 'error', message: 'Argon2id: out of memory' });
      FakeWorker.all[0]!.send(found(0n));
      await expect(mined).rejects.toThrow('Argon2id: out of memory');
      expect(FakeWorker.all.map((w) => w.terminated)).toEqual([true, true]);
    });

    it.each([
      [undefined, 1],
      [1, 1],
      [2, 2],
      [16, 4],
      [0, 1],
      [Number.NaN, 1],
    ])('starts a worker per reported core within 1 to 4: %s cores → %i', (cores, workers) => {
      expect(powWorkerCount(cores)).toBe(workers);
    });
  });

  it('falls back to the calling thread when the worker cannot be constructed', async () => {
    vi.stubGlobal(
      'Worker',
      class {
        constructor() {
          throw new Error('blocked by policy');
        }
      },
    );
    const solution = await minePow({ ...fixed, difficulty: 2 }, TEST_CONFIG);
    expect(leadingZeroBits(solution.hash)).toBeGreaterThanOrEqual(2);
  });
});
