import { describe, expect, it } from 'vitest';
import {
  aliveCount,
  expeditionRange,
  foldClaim,
  foldMap,
  project,
  type ClaimPostLike,
  type ClaimState,
  type Structure,
} from './skarrowEngine.ts';
import {
  at,
  CLAIM_ID,
  D,
  HEADER,
  OWNER_ADDRESS,
  OWNER_PUBKEY,
  FIRST_DAYS_PROJECTION,
  FIRST_DAYS_PROJECTION_NOW,
  FIRST_DAYS_REPLIES,
  FIRST_DAYS_STATE,
} from './__fixtures__/skarrowClaims.ts';

const post = (claimId: string, x: number, y: number, createdAt: number, name = claimId): ClaimPostLike => ({
  claimId,
  owner: 'nl1owner' + claimId,
  body: `${name}\n\n${JSON.stringify({ v: 1, kind: 'skarrow-claim', name, x, y })}`,
  created_at: createdAt,
});
const verdicts = (claims: ClaimPostLike[]) => foldMap(claims).map((c) => [c.claimId, c.accepted]);

describe('foldMap', () => {
  it('judges each claim only against earlier accepted ones', () => {
    const claims = [post('C', 2, 0, 3000), post('A', 0, 0, 1000), post('B', 1, 0, 2000)];
    expect(verdicts(claims)).toEqual([
      ['A', true],
      ['B', false],
      ['C', true],
    ]);
  });

  it.each([
    ['same point', 0, 0, false],
    ['diagonal neighbour', 1, 1, false],
    ['neighbour below', 0, -1, false],
    ['two away diagonally', 2, 2, true],
    ['two away on x, one on y', -2, 1, true],
  ])('a later claim at the %s of (0, 0): accepted=%s', (_label, x, y, accepted) => {
    expect(verdicts([post('A', 0, 0, 1000), post('B', x, y, 2000)])).toEqual([
      ['A', true],
      ['B', accepted],
    ]);
  });

  it('measures spacing the same way far out, where whole numbers are two apart', () => {
    const big = 2 ** 53;
    const claims = [
      post('A', big, 0, 1),
      post('B', big + 2, 0, 2),
      post('C', big - 1, 1, 3),
      post('E', big + 4, 1, 4),
    ];
    expect(verdicts(claims)).toEqual([
      ['A', true],
      ['B', true],
      ['C', false],
      ['E', true],
    ]);
  });

  it('breaks equal chain times by identifier', () => {
    expect(verdicts([post('sha256:0b', 5, 5, 1000), post('sha256:0a', 5, 5, 1000)])).toEqual([
      ['sha256:0a', true],
      ['sha256:0b', false],
    ]);
  });

  it('lists a malformed post with the placeholder header and lets it block nothing', () => {
    const bad: ClaimPostLike = { claimId: 'M', owner: 'o', body: 'just words', created_at: 500 };
    const absent: ClaimPostLike = { claimId: 'N', owner: 'o', created_at: 600 };
    const result = foldMap([post('A', 0, 0, 1000), bad, absent]);
    expect(result).toStrictEqual([
      {
        claimId: 'M',
        owner: 'o',
        header: { v: 1, kind: 'skarrow-claim', name: '', x: 0, y: 0 },
        ms: 500,
        accepted: false,
      },
      {
        claimId: 'N',
        owner: 'o',
        header: { v: 1, kind: 'skarrow-claim', name: '', x: 0, y: 0 },
        ms: 600,
        accepted: false,
      },
      {
        claimId: 'A',
        owner: 'nl1ownerA',
        header: { v: 1, kind: 'skarrow-claim', name: 'A', x: 0, y: 0 },
        ms: 1000,
        accepted: true,
      },
    ]);
  });

  it('carries a refused claim with its own header', () => {
    const [, refused] = foldMap([post('A', 0, 0, 1), post('B', 1, -1, 2, 'Bee')]);
    expect(refused).toMatchObject({ header: { name: 'Bee', x: 1, y: -1 }, ms: 2, accepted: false });
  });

  it('depends on which posts are listed, not on their order', () => {
    const all = [post('A', 0, 0, 1), post('B', 2, 0, 2), post('C', 3, 0, 3), post('E', 5, 0, 5)];
    expect(verdicts(all)).toEqual([
      ['A', true],
      ['B', true],
      ['C', false],
      ['E', true],
    ]);
    expect(verdicts([all[3]!, all[2]!, all[0]!])).toEqual([
      ['A', true],
      ['C', true],
      ['E', true],
    ]);
  });

  it('gives one entry per post, an empty list for none', () => {
    expect(foldMap([])).toEqual([]);
    const many = Array.from({ length: 30 }, (_, i) => post(`P${i}`, i % 3, 0, 100 - i));
    expect(foldMap(many)).toHaveLength(30);
  });
});

describe('range', () => {
  const s = (...kinds: [Structure['kind'], boolean][]) => ({
    structures: kinds.map(([kind, ruined]) => ({ kind, integrity: ruined ? 0 : 5, builtDay: 1, ruined })),
  });
  it.each([
    [s(), 0, 6],
    [s(['beacon', false]), 1, 10],
    [s(['beacon', false], ['beacon', false]), 2, 14],
    [s(['beacon', false], ['beacon', true]), 1, 10],
    [s(['farm', false], ['storehouse', false], ['beacon', true]), 0, 6],
  ])('%j: %d standing beacons, range %d', (state, beacons, range) => {
    expect(aliveCount(state, 'beacon')).toBe(beacons);
    expect(expeditionRange(state)).toBe(range);
  });

  it('counts each kind', () => {
    const state = s(['farm', false], ['farm', true], ['farm', false], ['storehouse', false]);
    expect([aliveCount(state, 'farm'), aliveCount(state, 'storehouse'), aliveCount(state, 'beacon')]).toEqual(
      [2, 1, 0],
    );
  });
});

describe('project', () => {
  it('projects the first days forward without touching the folded state', () => {
    const state = foldClaim(CLAIM_ID, OWNER_ADDRESS, OWNER_PUBKEY, HEADER, FIRST_DAYS_REPLIES);
    expect(project(state, FIRST_DAYS_PROJECTION_NOW)).toStrictEqual(FIRST_DAYS_PROJECTION);
    expect(state).toStrictEqual(FIRST_DAYS_STATE);
    expect(project(state, at(4, 0))).toMatchObject({
      biomass: 4,
      structures: [{ integrity: 4, ruined: false }],
    });
  });

  it.each([
    ['the last day itself', at(3, 23)],
    ['a time before the last day', at(1, 0)],
  ])('on %s returns copies of the state unchanged', (_label, now) => {
    const state = foldClaim(CLAIM_ID, OWNER_ADDRESS, OWNER_PUBKEY, HEADER, FIRST_DAYS_REPLIES);
    const p = project(state, now);
    expect(p).toStrictEqual({
      biomass: state.biomass,
      salvage: state.salvage,
      structures: state.structures,
      brightness: state.brightness,
    });
    expect(p.structures[0]).not.toBe(state.structures[0]);
    expect(p.structures).not.toBe(state.structures);
  });

  it('shows a lit claim fading when no heartbeat follows', () => {
    const state: ClaimState = {
      ...FIRST_DAYS_STATE,
      biomass: 10,
      structures: [{ kind: 'beacon', integrity: 20, builtDay: D, ruined: false }],
      heartbeatDays: { [D]: 6, [D + 1]: 6, [D + 2]: 6, [D + 3]: 6, [D + 4]: 6 },
      lastDay: D + 4,
      brightness: 'LIT',
    };
    const brightnessAt = (d: number) => project(state, at(d, 12)).brightness;
    // window of day d holds days d-6..d: 30 until D+6, 24 on D+7, 6 on D+10, nothing from D+11
    expect([5, 6, 7, 9, 10, 11].map(brightnessAt)).toEqual(['LIT', 'LIT', 'DIM', 'DIM', 'DARK', 'DARK']);
    expect(project(state, at(11, 0)).structures[0]).toMatchObject({
      integrity: 20 - 2 - 6 - 8,
      ruined: false,
    });
    expect(project(state, at(12, 0)).structures[0]).toMatchObject({ integrity: 0, ruined: true });
  });

  it('keeps stock above a shrunk cap: yield uses the cap from before the day decays', () => {
    const state: ClaimState = {
      ...FIRST_DAYS_STATE,
      biomass: 79,
      structures: [
        { kind: 'storehouse', integrity: 3, builtDay: D, ruined: false },
        { kind: 'farm', integrity: 20, builtDay: D, ruined: false },
      ],
      heartbeatDays: {},
    };
    const p1 = project(state, at(4, 0));
    expect(p1).toMatchObject({ biomass: 80, structures: [{ ruined: true }, { integrity: 16 }] });
    expect(project(state, at(5, 0)).biomass).toBe(80);
    expect(project({ ...state, biomass: 30 }, at(6, 0)).biomass).toBe(33); // below the cap the farm adds again
  });

  it('banks every day since the epoch for a claim with no replies, cheaply and to nothing', () => {
    const empty = foldClaim(CLAIM_ID, OWNER_ADDRESS, '', HEADER, []);
    expect(project(empty, at(0, 12))).toStrictEqual({
      biomass: 0,
      salvage: 20,
      structures: [],
      brightness: 'DARK',
    });
  });
});
