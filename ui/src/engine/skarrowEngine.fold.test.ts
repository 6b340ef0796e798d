import { describe, expect, it } from 'vitest';
import { foldClaim, type ClaimState, type ReplyLike } from './skarrowEngine.ts';
import {
  at,
  cid,
  CLAIM_ID,
  D,
  DAY,
  HEADER,
  move,
  OWNER_ADDRESS,
  OWNER_PUBKEY,
  STRANGER_PUBKEY,
  FIRST_DAYS_REPLIES,
  FIRST_DAYS_STATE,
} from './__fixtures__/skarrowClaims.ts';

const fold = (replies: readonly ReplyLike[], pubkey = OWNER_PUBKEY): ClaimState =>
  foldClaim(CLAIM_ID, OWNER_ADDRESS, pubkey, HEADER, replies);
const outcomes = (state: ClaimState) => state.moves.map((m) => m.outcome);
const lastOutcome = (state: ClaimState) => state.moves.at(-1)?.outcome;

/** `count` expeditions early on day 0 to distinct targets in range, each rolling 3: +6 salvage. */
function withSalvage(count: number): ReplyLike[] {
  return Array.from({ length: count }, (_, i) =>
    move(`expedition t${i} 3 -2`, at(0, 1, i), { contentId: cid('02') }),
  );
}

describe('a first day of heartbeats and a farm, then a tend too early', () => {
  it('folds to the state those moves make, every outcome and counter included', () => {
    expect(fold(FIRST_DAYS_REPLIES)).toStrictEqual(FIRST_DAYS_STATE);
  });

  it.each([
    // replies folded, salvage, biomass, farm integrity, heartbeats on D, on D+1, lastDay
    [1, 20, 0, undefined, 1, undefined, D],
    [2, 10, 0, 20, 1, undefined, D],
    [5, 10, 0, 20, 4, undefined, D],
    [6, 10, 1, 16, 4, 1, D + 1],
    [7, 10, 3, 8, 4, 1, D + 3],
  ])('after %d replies', (count, salvage, biomass, integrity, hbD, hbD1, lastDay) => {
    const state = fold(FIRST_DAYS_REPLIES.slice(0, count));
    expect(state).toMatchObject({ salvage, biomass, lastDay, brightness: 'DARK' });
    expect(state.structures[0]?.integrity).toBe(integrity);
    expect(state.heartbeatDays[D]).toBe(hbD);
    expect(state.heartbeatDays[D + 1]).toBe(hbD1);
  });

  it('matches the owner by either form, exactly', () => {
    const byAddress = FIRST_DAYS_REPLIES.map((r) => ({ ...r, author_id: OWNER_ADDRESS }));
    expect(outcomes(fold(byAddress, ''))).toEqual(outcomes(FIRST_DAYS_STATE));
    expect(outcomes(fold(FIRST_DAYS_REPLIES, ''))).toEqual(Array(7).fill('rejected-foreign'));
    const upper = FIRST_DAYS_REPLIES.map((r) => ({ ...r, author_id: OWNER_PUBKEY.toUpperCase() }));
    expect(outcomes(fold(upper))).toEqual(Array(7).fill('rejected-foreign'));
  });
});

describe('an empty claim', () => {
  it('starts with the founding stores', () => {
    expect(fold([])).toStrictEqual({
      header: HEADER,
      owner: OWNER_ADDRESS,
      claimId: CLAIM_ID,
      salvage: 20,
      biomass: 0,
      capSalvage: 40,
      capBiomass: 40,
      structures: [],
      brightness: 'DARK',
      heartbeatDays: {},
      lastDay: 0,
      glow: 0,
      moves: [],
      expeditionDays: {},
    });
  });
});

describe('effective time and order', () => {
  const TOL = 172_800_000;
  it.each([
    ['48 h early', -TOL, true],
    ['48 h late', TOL, true],
    ['48 h + 1 ms early', -TOL - 1, false],
    ['48 h + 1 ms late', TOL + 1, false],
    ['equal', 0, true],
  ])('authoring time %s of the chain time: used=%s', (_label, offset, used) => {
    const chain = at(3, 12);
    const reply: ReplyLike = {
      author_id: OWNER_PUBKEY,
      body: `heartbeat #${chain + offset}~`,
      content_id: cid(),
      created_at: chain,
    };
    const [m] = fold([reply]).moves;
    const ms = used ? chain + offset : chain;
    expect(m).toMatchObject({ ms, day: Math.floor(ms / DAY) });
  });

  it('orders by effective time, not chain time, and the day follows it', () => {
    // Authored late on day 0, confirmed on day 1: counts for day 0.
    const late = move('heartbeat', at(0, 23, 50), { lag: 2 * 3_600_000 });
    const early = move('build farm', at(0, 23, 40), { lag: 10 * 3_600_000 });
    const state = fold([late, early]);
    expect(state.moves.map((m) => [m.op, m.day])).toEqual([
      ['build', D],
      ['heartbeat', D],
    ]);
    expect(state.lastDay).toBe(D);
  });

  it('orders equal effective times by content identifier', () => {
    const t = at(0, 6);
    const replies = ['sha256:0b', 'sha256:0a', 'sha256:a', 'sha256:09'].map((id) => ({
      author_id: OWNER_PUBKEY,
      body: `heartbeat #${t}~`,
      content_id: id,
      created_at: t + 1000,
    }));
    expect(fold(replies).moves.map((m) => m.contentId)).toEqual([
      'sha256:09',
      'sha256:0a',
      'sha256:0b',
      'sha256:a',
    ]);
  });

  it('falls back to the chain time for a forged authoring time, keeping the day loop short', () => {
    const forged = move('heartbeat', at(0, 1));
    const far: ReplyLike = { ...forged, body: 'heartbeat #999999999999999~', content_id: cid() };
    const state = fold([forged, far]);
    expect(state.lastDay).toBe(D);
    expect(state.moves[1]?.ms).toBe(forged.created_at);
  });
});

describe('heartbeats, banking and ruin', () => {
  it('caps heartbeats at six per UTC day', () => {
    const beats = [0, 1, 2, 3, 4, 5, 6].map((m) => move('heartbeat', at(0, 10, m)));
    const state = fold([...beats, move('heartbeat', at(1, 0, 0))]);
    expect(outcomes(state)).toEqual([...Array(6).fill('ok'), 'rejected-capped', 'ok']);
    expect(state.heartbeatDays).toEqual({ [D]: 6, [D + 1]: 1 });
  });

  it('banks elapsed days on a stranger reply, which records its op and nothing else', () => {
    const state = fold([
      move('build farm', at(0, 9)),
      move('build beacon', at(3, 9), { author: STRANGER_PUBKEY }),
      move('Dance', at(3, 10), { author: STRANGER_PUBKEY }),
      { author_id: STRANGER_PUBKEY, content_id: cid(), created_at: at(3, 11) },
    ]);
    expect(state.lastDay).toBe(D + 3);
    expect(state.structures).toEqual([{ kind: 'farm', integrity: 8, builtDay: D, ruined: false }]);
    expect(state.biomass).toBe(3);
    expect(state.salvage).toBe(10);
    expect(state.moves.map((m) => [m.op, m.outcome, m.author])).toEqual([
      ['build', 'ok', OWNER_PUBKEY],
      ['build', 'rejected-foreign', STRANGER_PUBKEY],
      ['Dance', 'rejected-foreign', STRANGER_PUBKEY],
      ['malformed', 'rejected-foreign', STRANGER_PUBKEY],
    ]);
  });

  it('lets a stranger reply that sorts first set the founding day', () => {
    const state = fold([
      move('heartbeat', at(0, 1), { author: STRANGER_PUBKEY }),
      move('build farm', at(2, 9)),
    ]);
    expect(state.structures[0]).toEqual({ kind: 'farm', integrity: 20, builtDay: D + 2, ruined: false });
    expect(state.biomass).toBe(0); // days D+1, D+2 banked before the farm existed
    expect(state.lastDay).toBe(D + 2);
  });

  it.each([
    // heartbeats sent per day, brightness while the farm stands, banked days until ruin
    [0, 'DARK', 5, 1],
    [2, 'DIM', 10, 2],
    [6, 'LIT', 20, 4],
  ] as const)('%d heartbeats a day: %s, a farm ruins on its %d. banked day', (perDay, tier, life, yld) => {
    const BUILD = 6; // heartbeats of days 0..5 make the window steady before the build
    const replies = (lastDay: number) => {
      const list: ReplyLike[] = [move('harvest', at(0, 0))];
      for (let d = 0; d <= lastDay; d++)
        for (let k = 0; k < perDay; k++) list.push(move('heartbeat', at(d, 1, k)));
      list.push(move('build farm', at(BUILD, 12)));
      list.push(move('harvest', at(lastDay, 23)));
      return list;
    };
    const standing = fold(replies(BUILD + life - 1));
    const decay = 20 / life;
    expect(standing.brightness).toBe(tier);
    expect(standing.structures[0]).toMatchObject({ integrity: decay, ruined: false });
    expect(standing.biomass).toBe(Math.min(40, yld * (life - 1)));
    const ruined = fold(replies(BUILD + life));
    expect(ruined.structures[0]).toEqual({ kind: 'farm', integrity: 0, builtDay: D + BUILD, ruined: true });
    expect(ruined.biomass).toBe(Math.min(40, yld * life)); // the ruin day still yields: yield comes before decay
    expect(ruined.glow).toBe(tier === 'LIT' ? life - 1 : 0); // the ruin day adds none
    expect(fold(replies(BUILD + life + 3)).biomass).toBe(Math.min(40, yld * life));
  });

  it('banks nothing between replies: the state holds still until a later reply arrives', () => {
    const a = fold([move('build farm', at(0, 9)), move('heartbeat', at(0, 10))]);
    expect(a).toMatchObject({ lastDay: D, biomass: 0 });
    expect(a.structures[0]?.integrity).toBe(20);
  });
});

describe('building and tending', () => {
  it.each([
    ['farm', 10],
    ['storehouse', 4],
    ['beacon', 8],
  ])('build %s from 20 salvage leaves %d', (kind, left) => {
    expect(fold([move(`build ${kind}`, at(0, 1))]).salvage).toBe(left);
  });

  it('builds with salvage exactly the cost and refuses one more', () => {
    const state = fold([
      move('build farm', at(0, 1)),
      move('build farm', at(0, 2)),
      move('build beacon', at(0, 3)),
    ]);
    expect(outcomes(state)).toEqual(['ok', 'ok', 'rejected-unaffordable']);
    expect(state.salvage).toBe(0);
    expect(state.structures).toHaveLength(2);
  });

  it('raises both caps at once with a storehouse', () => {
    const state = fold([move('build storehouse', at(0, 1))]);
    expect(state).toMatchObject({ capSalvage: 80, capBiomass: 80 });
  });

  it.each([
    // tend index, biomass available, expected outcome
    ['0', 4, 'ok'],
    ['0', 3, 'rejected-unaffordable'],
    ['1', 4, 'rejected-unknown-structure'],
    ['-1', 4, 'rejected-unknown-structure'],
    ['1e400', 4, 'rejected-unknown-structure'],
    ['x', 4, 'rejected-malformed'],
  ])('tend %s with biomass %d: %s', (index, biomass, expected) => {
    // One farm (index 0) built on day 0 yields 1 a DARK day: biomass = days banked.
    const replies = [move('build farm', at(0, 1)), move(`tend ${index}`, at(biomass, 5))];
    const state = fold(replies);
    expect(lastOutcome(state)).toBe(expected);
    if (expected === 'ok') {
      expect(state.biomass).toBe(0);
      expect(state.structures[0]?.integrity).toBe(20);
    } else {
      expect(state.biomass).toBe(biomass);
    }
  });

  it('refuses to tend a ruin before looking at biomass, and the ruin keeps its index', () => {
    const state = fold([
      ...withSalvage(1),
      move('build beacon', at(0, 2)), // ruins on day 5
      move('build farm', at(3, 1)), // biomass 2 by day 5
      move('tend 0', at(5, 1)),
      move('tend 1', at(5, 2)),
      move('tend 2', at(5, 3)),
    ]);
    expect(state.structures.map((s) => s.ruined)).toEqual([true, false]);
    expect(state.biomass).toBe(2);
    expect(state.moves.slice(3).map((m) => m.outcome)).toEqual([
      'rejected-ruined',
      'rejected-unaffordable',
      'rejected-unknown-structure',
    ]);
    expect(lastOutcome(fold([move('build beacon', at(0, 1)), move('tend 0', at(5, 1))]))).toBe(
      'rejected-ruined',
    );
  });
});

describe('expeditions', () => {
  const OWN16 = CLAIM_ID.slice(7, 23);
  // header at (3, -2); no beacon: range 6
  it.each([
    ['own 16 digits, out of range too', `expedition ${OWN16} 300 300`, 'rejected-self'],
    ['own first digit', `expedition ${OWN16.slice(0, 1)} 3 -2`, 'rejected-self'],
    ['own full identifier digits', `expedition ${CLAIM_ID.slice(7)} 3 -2`, 'rejected-self'],
    ['own identifier with its scheme', `expedition ${CLAIM_ID} 3 -2`, 'ok'],
    ['a longer text than the identifier', `expedition ${CLAIM_ID.slice(7)}0 3 -2`, 'ok'],
    ['6 away', 'expedition aaaa 9 4', 'ok'],
    ['7 away', 'expedition aaaa 10 -2', 'rejected-out-of-range'],
    ['7 away on y', 'expedition aaaa 3 -9', 'rejected-out-of-range'],
    ['negative coordinates in range', 'expedition aaaa -3 -8', 'ok'],
    ['huge coordinate', 'expedition aaaa 1e400 0', 'rejected-out-of-range'],
    ['two values only', 'expedition aaaa 3', 'rejected-malformed'],
  ])('%s', (_label, text, expected) => {
    const state = fold([move(text, at(0, 1))]);
    expect(lastOutcome(state)).toBe(expected);
    expect(Object.keys(state.expeditionDays)).toHaveLength(expected === 'ok' ? 1 : 0);
  });

  it('tests self, then the day gate, then range', () => {
    const state = fold([
      move(`expedition ${OWN16} 3 -2`, at(0, 1)),
      move(`expedition ${OWN16} 3 -2`, at(0, 2)),
      move('expedition far 99 99', at(0, 3)),
      move('expedition far 4 -2', at(0, 4)),
      move('expedition far 99 99', at(0, 5)),
      move('expedition far 4 -2', at(0, 6)),
      move('expedition far 4 -2', at(1, 1)),
    ]);
    expect(outcomes(state)).toEqual([
      'rejected-self',
      'rejected-self',
      'rejected-out-of-range',
      'ok',
      'rejected-day-gate',
      'rejected-day-gate',
      'ok',
    ]);
    expect(state.expeditionDays).toEqual({ far: D + 1 });
  });

  it('keys the day gate by the exact target text', () => {
    const state = fold([
      move('expedition 0123456789abcdef 4 -2', at(0, 1)),
      move('expedition 0123456789abcde 4 -2', at(0, 2)),
      move('expedition 0123456789ABCDEF 4 -2', at(0, 3)),
      move('expedition __proto__ 4 -2', at(0, 4)),
      move('expedition __proto__ 4 -2', at(0, 5)),
      move('expedition constructor 4 -2', at(0, 6)),
    ]);
    expect(outcomes(state)).toEqual(['ok', 'ok', 'ok', 'ok', 'rejected-day-gate', 'ok']);
    expect(Object.keys(state.expeditionDays)).toEqual([
      '0123456789abcdef',
      '0123456789abcde',
      '0123456789ABCDEF',
      '__proto__',
      'constructor',
    ]);
    expect(Object.getPrototypeOf(state.expeditionDays)).toBe(Object.prototype);
  });

  it.each([
    ['00', 2],
    ['01', 4],
    ['02', 6],
    ['ff', 2],
  ])('gains twice the roll of its own identifier (%s): %d', (lead, gain) => {
    const state = fold([
      move('build farm', at(0, 1)),
      move('expedition aaaa 3 3', at(0, 2), { contentId: cid(lead) }),
    ]);
    expect(state.salvage).toBe(10 + gain);
  });

  it('stops at the cap, never takes above it, and still records the day', () => {
    const state = fold(withSalvage(6));
    expect(outcomes(state)).toEqual(Array(6).fill('ok'));
    expect(state.salvage).toBe(40);
    expect(Object.keys(state.expeditionDays)).toHaveLength(6);
  });

  it.each([
    [0, 6],
    [1, 10],
    [2, 14],
  ])('with %d standing beacons reaches %d, not one further', (beacons, range) => {
    const builds = Array.from({ length: beacons }, (_, i) => move('build beacon', at(0, 2, i)));
    const base = [...withSalvage(4), ...builds];
    expect(lastOutcome(fold([...base, move(`expedition z ${3 + range} 0`, at(0, 5))]))).toBe('ok');
    expect(lastOutcome(fold([...base, move(`expedition z 3 ${-2 - range - 1}`, at(0, 5))]))).toBe(
      'rejected-out-of-range',
    );
  });

  it('counts only beacons still standing after banking up to its own day', () => {
    const base = [...withSalvage(2), move('build beacon', at(0, 2))];
    expect(lastOutcome(fold([...base, move('expedition z 13 -2', at(4, 1))]))).toBe('ok');
    expect(lastOutcome(fold([...base, move('expedition z 13 -2', at(5, 1))]))).toBe('rejected-out-of-range');
  });
});

describe('caps after a storehouse ruins', () => {
  it('lowers both caps, leaves stocks above them, and lets further yield add nothing', () => {
    // Day 0: a storehouse, twelve farms paid for by expeditions, salvage up to the raised cap.
    // Left DARK, all of them ruin on day 5; a farm built on day 4 outlives them.
    let minute = 0;
    const next = (text: string, d: number, lead?: string) =>
      move(text, at(d, 1) + 60_000 * minute++, lead === undefined ? {} : { contentId: cid(lead) });
    const exp = (d: number) => next(`expedition t${minute} 3 -2`, d, '02'); // +6 each
    const replies: ReplyLike[] = [next('build storehouse', 0)]; // salvage 4
    for (let i = 0; i < 12; i++) replies.push(exp(0), exp(0), next('build farm', 0)); // +2 net each round
    for (let i = 0; i < 9; i++) replies.push(exp(0)); // 28 + 54 = 82, held at 80
    replies.push(exp(4), next('build farm', 4), next('harvest', 4));

    const before = fold(replies);
    expect(before).toMatchObject({ capSalvage: 80, capBiomass: 80, biomass: 48, salvage: 70 });
    // Ruin day: thirteen farms yield 13 under the old cap, then the storehouse and the old farms fall.
    const ruinDay = fold([...replies, next('harvest', 5)]);
    expect(ruinDay).toMatchObject({ capSalvage: 40, capBiomass: 40, biomass: 61, salvage: 70 });
    expect(ruinDay.structures.filter((s) => !s.ruined)).toEqual([
      { kind: 'farm', integrity: 16, builtDay: D + 4, ruined: false },
    ]);
    // The surviving farm's yield finds biomass above the cap and adds nothing; an expedition is
    // still accepted without lowering salvage; tending still spends.
    const later = fold([...replies, next('harvest', 5), exp(6), next('tend 13', 6)]);
    expect(later).toMatchObject({ capBiomass: 40, biomass: 57, salvage: 70 });
    expect(later.structures[13]?.integrity).toBe(20);
    expect(later.moves.slice(-2).map((m) => m.outcome)).toEqual(['ok', 'ok']);
  });
});
