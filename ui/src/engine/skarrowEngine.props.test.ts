import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import {
  embeddedMs,
  foldClaim,
  foldMap,
  formatMove,
  moveTokens,
  parseClaimHeader,
  parseMove,
  parseWholeNumber,
  project,
  targetPrefix,
  utcDay,
  type ClaimPostLike,
  type ParsedMove,
  type ReplyLike,
} from './skarrowEngine.ts';
import {
  CLAIM_ID,
  D,
  DAY,
  HEADER,
  OWNER_ADDRESS,
  OWNER_PUBKEY,
  STRANGER_PUBKEY,
} from './__fixtures__/skarrowClaims.ts';

const RUNS = { numRuns: 300 };
const TOL = 172_800_000;
const T0 = D * DAY;

const hex = (min: number, max: number) =>
  fc.array(fc.constantFrom(...'0123456789abcdef'), { minLength: min, maxLength: max }).map((a) => a.join(''));

const moveText = fc.oneof(
  { weight: 4, arbitrary: fc.constant('heartbeat') },
  { weight: 1, arbitrary: fc.constant('harvest') },
  { weight: 3, arbitrary: fc.constantFrom('build farm', 'build storehouse', 'build beacon', 'build Farm') },
  {
    weight: 2,
    arbitrary: fc.constantFrom('-1', '0', '1', '2', '3', '1.0', '0x2', 'x').map((i) => `tend ${i}`),
  },
  {
    weight: 3,
    arbitrary: fc
      .tuple(
        fc.constantFrom(CLAIM_ID.slice(7, 23), CLAIM_ID.slice(7, 10), 'aaaa', 'bbbb', 'cccc', '__proto__'),
        fc.integer({ min: -6, max: 12 }),
        fc.integer({ min: -12, max: 6 }),
      )
      .map(([t, x, y]) => `expedition ${t} ${x} ${y}`),
  },
  { weight: 1, arbitrary: fc.string({ maxLength: 12 }) },
);

/** Replies as the chain would hold them, with suffixes near and beyond the tolerance. */
const replyArb: fc.Arbitrary<ReplyLike> = fc
  .record({
    author: fc.oneof(
      { weight: 6, arbitrary: fc.constant(OWNER_PUBKEY) },
      { weight: 2, arbitrary: fc.constant(OWNER_ADDRESS) },
      { weight: 1, arbitrary: fc.constant(STRANGER_PUBKEY) },
    ),
    text: fc.option(moveText, { nil: undefined, freq: 20 }),
    suffix: fc.option(fc.integer({ min: -TOL - 2 * DAY, max: TOL + 2 * DAY }), { nil: undefined, freq: 5 }),
    id: hex(2, 6),
    created: fc.oneof(fc.integer({ min: 0, max: 12 * DAY }), fc.integer({ min: 0, max: 3 * DAY })),
  })
  .map(({ author, text, suffix, id, created }) => ({
    author_id: author,
    body: text === undefined ? undefined : suffix === undefined ? text : `${text} #${T0 + created + suffix}~`,
    content_id: 'sha256:' + id,
    created_at: T0 + created,
  }));

/** A list of replies with distinct identifiers, as a node would hand them over. */
const repliesArb = fc.uniqueArray(replyArb, { selector: (r) => r.content_id, maxLength: 120, size: 'large' });

const permuted = <T>(arb: fc.Arbitrary<T[]>) =>
  arb.chain((list) =>
    fc.tuple(
      fc.constant(list),
      fc.shuffledSubarray(list, { minLength: list.length, maxLength: list.length }),
    ),
  );

const fold = (replies: readonly ReplyLike[]) =>
  foldClaim(CLAIM_ID, OWNER_ADDRESS, OWNER_PUBKEY, HEADER, replies);

function deepFreeze<T>(value: T): T {
  if (typeof value === 'object' && value !== null && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const v of Object.values(value)) deepFreeze(v);
  }
  return value;
}

describe('claim fold properties', () => {
  it('folds the same replies in any order to the same state, without touching them', () => {
    // Duplicated identifiers and exact duplicates too: the order of the list never matters.
    const withDuplicates = fc
      .array(replyArb, { maxLength: 50 })
      .chain((list) => fc.tuple(fc.constant(list), fc.subarray(list)))
      .map(([list, again]) => [...list, ...again]);
    fc.assert(
      fc.property(permuted(fc.oneof(repliesArb, withDuplicates)), ([list, shuffled]) => {
        const before = structuredClone(list);
        const a = fold(deepFreeze(list));
        const b = fold(shuffled);
        expect(b).toStrictEqual(a);
        expect(list).toStrictEqual(before);
      }),
      RUNS,
    );
  });

  it('keeps its invariants', () => {
    fc.assert(
      fc.property(repliesArb, (replies) => {
        const s = fold(replies);
        expect(s.moves).toHaveLength(replies.length);
        const byId = new Map(replies.map((r) => [r.content_id, r]));
        let prev: { ms: number; contentId: string } | undefined;
        for (const m of s.moves) {
          const r = byId.get(m.contentId)!;
          expect(Math.abs(m.ms - r.created_at)).toBeLessThanOrEqual(TOL);
          expect(m.day).toBe(utcDay(m.ms));
          if (prev) expect(prev.ms < m.ms || (prev.ms === m.ms && prev.contentId < m.contentId)).toBe(true);
          prev = m;
        }
        for (const st of s.structures) {
          expect(st.ruined ? st.integrity === 0 : st.integrity > 0 && st.integrity <= 20).toBe(true);
        }
        const standingStores = s.structures.filter((x) => x.kind === 'storehouse' && !x.ruined).length;
        expect(s.capSalvage).toBe(40 + 40 * standingStores);
        expect(s.capBiomass).toBe(s.capSalvage);
        expect(s.salvage).toBeGreaterThanOrEqual(0);
        expect(s.biomass).toBeGreaterThanOrEqual(0);
        for (const c of Object.values(s.heartbeatDays)) expect(c >= 1 && c <= 6).toBe(true);
        expect(Number.isInteger(s.salvage + s.biomass + s.glow + s.lastDay)).toBe(true);
      }),
      RUNS,
    );
  });

  it('lets no rejected reply change anything but the moves list', () => {
    fc.assert(
      fc.property(repliesArb, (replies) => {
        const s = fold(replies);
        // The first and last reply fix the founding day and the last banked day; the rest only
        // trigger banking that a later reply would trigger anyway.
        const inner = s.moves.slice(1, -1).filter((m) => m.outcome !== 'ok');
        const dropped = new Set(inner.map((m) => m.contentId));
        const t = fold(replies.filter((r) => !dropped.has(r.content_id)));
        expect(t).toStrictEqual({ ...s, moves: s.moves.filter((m) => !dropped.has(m.contentId)) });
      }),
      RUNS,
    );
  });

  it('projects exactly what the fold banks when the next reply arrives', () => {
    fc.assert(
      fc.property(repliesArb, fc.integer({ min: 0, max: 30 * DAY }), (replies, later) => {
        const s = deepFreeze(fold(replies));
        const snapshot = structuredClone(s);
        const lastMs = s.moves.reduce((m, x) => Math.max(m, x.ms), T0);
        const now = lastMs + later;
        const p = project(s, now);
        const harvest: ReplyLike = {
          author_id: OWNER_PUBKEY,
          body: 'harvest',
          content_id: 'sha256:~',
          created_at: now,
        };
        const t = fold([...replies, harvest]);
        expect(p).toStrictEqual({
          biomass: t.biomass,
          salvage: s.salvage,
          structures: t.structures,
          brightness: t.brightness,
        });
        expect(s).toStrictEqual(snapshot);
        expect(fold(replies)).toStrictEqual(snapshot);
      }),
      RUNS,
    );
  });

  it('never throws on any reply-shaped input', () => {
    const wild = fc.record({
      author_id: fc.oneof(fc.constant(OWNER_PUBKEY), fc.string()),
      body: fc.option(fc.oneof(fc.string(), fc.string({ unit: 'grapheme' }), moveText), { nil: undefined }),
      content_id: fc.string(),
      created_at: fc.integer({ min: T0, max: T0 + 5 * DAY }),
    });
    fc.assert(
      fc.property(fc.array(wild, { maxLength: 30 }), fc.string(), (replies, claimId) => {
        const s = foldClaim(claimId, OWNER_ADDRESS, OWNER_PUBKEY, HEADER, replies);
        expect(s.moves).toHaveLength(replies.length);
      }),
      RUNS,
    );
  });
});

describe('grammar properties', () => {
  it('reads every written form of an integer as that integer', () => {
    const forms = (n: number): string[] => {
      const list = [String(n), `${n}.`, `${n}.000`, `${n}e0`, `${n}0e-1`, `${n}E+00`];
      if (n >= 0)
        list.push(
          `0x${n.toString(16)}`,
          `0X${n.toString(16).toUpperCase()}`,
          `0o${n.toString(8)}`,
          `0b${n.toString(2)}`,
        );
      if (n > 0) list.push(`+${n}`);
      return list;
    };
    fc.assert(
      fc.property(fc.maxSafeInteger(), (n) => {
        for (const form of forms(n)) expect(Object.is(parseWholeNumber(form), n + 0)).toBe(true);
        expect(parseMove(`tend ${forms(n)[0]} #1~`)).toStrictEqual({ verb: 'tend', index: n + 0 });
      }),
      RUNS,
    );
  });

  it('rejects numerals with a fraction that is not zero', () => {
    fc.assert(
      fc.property(fc.integer({ min: -1e6, max: 1e6 }), fc.integer({ min: 1, max: 9 }), (n, f) => {
        expect(parseWholeNumber(`${n}.${f}`)).toBeUndefined();
        expect(parseWholeNumber(`${n}${f}e-1`)).toBeUndefined();
      }),
      RUNS,
    );
  });

  it('never throws on arbitrary text', () => {
    fc.assert(
      fc.property(fc.string({ unit: 'binary' }), (text) => {
        parseMove(text);
        parseWholeNumber(text);
        parseClaimHeader(text);
        parseClaimHeader('x\n\n' + text);
        const ms = embeddedMs(text);
        expect(ms === undefined || (Number.isFinite(ms) && ms >= 0)).toBe(true);
      }),
      { numRuns: 1000 },
    );
  });
});

describe('map fold properties', () => {
  const postArb: fc.Arbitrary<ClaimPostLike> = fc
    .record({
      id: hex(1, 3),
      x: fc.integer({ min: -4, max: 4 }),
      y: fc.integer({ min: -4, max: 4 }),
      t: fc.integer({ min: 0, max: 20 }),
      bad: fc.boolean(),
    })
    .map(({ id, x, y, t, bad }) => ({
      claimId: 'sha256:' + id,
      owner: 'nl1' + id,
      body: bad ? 'broken' : `n\n\n{"v":1,"kind":"skarrow-claim","name":"n","x":${x},"y":${y}}`,
      created_at: 1000 + t,
    }));

  it('is independent of input order and keeps accepted claims spaced', () => {
    fc.assert(
      fc.property(
        permuted(fc.uniqueArray(postArb, { selector: (p) => p.claimId, maxLength: 40 })),
        ([list, shuffled]) => {
          const map = foldMap(deepFreeze(list));
          expect(foldMap(shuffled)).toStrictEqual(map);
          const accepted = map.filter((c) => c.accepted);
          for (const [i, a] of accepted.entries())
            for (const b of accepted.slice(i + 1))
              expect(
                Math.max(Math.abs(a.header.x - b.header.x), Math.abs(a.header.y - b.header.y)),
              ).toBeGreaterThanOrEqual(2);
          for (const [i, c] of map.entries()) {
            if (c.accepted || parseClaimHeader(list.find((p) => p.claimId === c.claimId)?.body) === undefined)
              continue;
            const blocker = map
              .slice(0, i)
              .some(
                (e) =>
                  e.accepted &&
                  Math.max(Math.abs(e.header.x - c.header.x), Math.abs(e.header.y - c.header.y)) < 2,
              );
            expect(blocker).toBe(true);
          }
        },
      ),
      RUNS,
    );
  });
});

describe('move text round trip', () => {
  const whole = fc.integer({ min: -Number.MAX_SAFE_INTEGER, max: Number.MAX_SAFE_INTEGER });
  // A target as the game writes it (a claim identifier's prefix), or any one token.
  const target = fc.oneof(
    hex(1, 64).map((digest) => targetPrefix(`sha256:${digest}`)),
    fc
      .string({ minLength: 1, unit: 'grapheme' })
      .filter((t) => moveTokens(t).join(' ') === t && !t.includes(' ')),
  );
  const move: fc.Arbitrary<ParsedMove> = fc.oneof(
    fc.constant({ verb: 'heartbeat' } as const),
    fc.constant({ verb: 'harvest' } as const),
    fc.constantFrom('farm', 'storehouse', 'beacon').map((kind) => ({ verb: 'build', kind }) as const),
    whole.map((index) => ({ verb: 'tend', index }) as const),
    fc.tuple(target, whole, whole).map(([t, tx, ty]) => ({ verb: 'expedition', target: t, tx, ty }) as const),
  );

  it('reads back every move it writes, with or without the authoring-time suffix', () => {
    fc.assert(
      fc.property(move, fc.nat(), (m, ms) => {
        expect(parseMove(formatMove(m))).toStrictEqual(m);
        expect(parseMove(`${formatMove(m)} #${ms}~`)).toStrictEqual(m);
      }),
      RUNS,
    );
  });
});
