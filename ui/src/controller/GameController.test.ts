import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  HEARTBEAT_INTERVAL_MS,
  IDENTITY_RETRY_MS,
  NOTICE_CLEAR_MS,
  OWN_POLL_MS,
  SELECTED_POLL_MS,
  type GameController,
} from './GameController.ts';
import {
  AUTH,
  ME,
  claimState,
  fakeChain,
  makeController,
  mapClaim,
  memoryStorage,
  move,
  structure,
} from './__fixtures__/gameFixtures.ts';
import type { ClaimState } from '../engine/skarrowEngine.ts';
import { utcDay } from '../engine/skarrowEngine.ts';

const NOW = Date.UTC(2026, 11, 15, 12, 0, 0);
const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

let controller: GameController | undefined;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
});

afterEach(() => {
  controller?.destroy();
  controller = undefined;
  vi.useRealTimers();
});

/** A world in which the player owns claim "own" at the origin among neighbours. */
function ownedWorld(ownStates: ClaimState[] = [claimState('own')]) {
  const fake = fakeChain();
  fake.answers.claims = () =>
    Promise.resolve([
      mapClaim('own', 0, 0, { owner: ME.address }),
      mapClaim('near', 3, 0),
      mapClaim('far', 9, 9),
    ]);
  let loads = 0;
  fake.answers.load = (id) => {
    if (id !== 'own')
      return Promise.resolve({
        state: claimState(id, {
          owner: 'nl1someoneelse',
          header: { v: 1, kind: 'skarrow-claim', name: id, x: 3, y: 0 },
        }),
      });
    const state = ownStates[Math.min(loads, ownStates.length - 1)]!;
    loads += 1;
    return Promise.resolve({ state });
  };
  return fake;
}

async function boot(fake: ReturnType<typeof fakeChain>, storage = memoryStorage()) {
  const made = makeController(fake.chain, { storage });
  controller = made.controller;
  controller.start();
  controller.pressPlay();
  await tick();
  return made;
}

describe('boot', () => {
  it('walks the screens from landing to founding, with the lantern search retrying every 4 s', async () => {
    const fake = fakeChain();
    let failures = 0;
    fake.answers.identity = () => {
      failures += 1;
      return failures <= 5
        ? Promise.reject(new Error(failures === 1 ? '' : 'Node has no identity loaded'))
        : Promise.resolve(ME);
    };
    const made = makeController(fake.chain);
    controller = made.controller;
    const screens: string[] = [];
    controller.subscribe(() => {
      const screen = controller!.getSnapshot().screen;
      if (screens.at(-1) !== screen) screens.push(screen);
    });
    controller.start();
    await tick();
    expect(controller.getSnapshot().screen).toBe('landing');
    expect(controller.getSnapshot().identityError).toBe('the lantern is slow to answer…');
    controller.pressPlay();
    expect(made.audio.start).toHaveBeenCalledTimes(1);

    const errors: (string | null)[] = [];
    for (let i = 0; i < 4; i += 1) {
      await tick(IDENTITY_RETRY_MS - 1);
      errors.push(controller.getSnapshot().identityError);
      await tick(1);
    }
    expect(errors).toEqual([
      'the lantern is slow to answer…',
      'Node has no identity loaded',
      'Node has no identity loaded',
      'The deep is quiet — no lantern answers. If you opened The Skarrow from the launcher, make sure Nautiline is running. Still listening…',
    ]);
    expect(fake.chain.nodeIdentity).toHaveBeenCalledTimes(5);
    await tick(IDENTITY_RETRY_MS);
    expect(controller.getSnapshot().identity).toBe(ME);
    expect(controller.getSnapshot().screen).toBe('founding');
    expect(screens).toEqual(['landing', 'lantern-search', 'kindling', 'charting', 'founding']);
    expect(fake.chain.probe).toHaveBeenCalledWith(AUTH);
  });

  it.each([
    [
      'a new player',
      ['Finding a sponsor', 'Requesting sponsorship (proof-of-work)', 'Waiting for approval'],
      true,
    ],
    ['a returning player', [], false],
  ])('sponsors %s: bloom and chime only after phases', async (_who, phases, bloom) => {
    const fake = fakeChain();
    let finish!: () => void;
    let report!: (phase: string) => void;
    fake.answers.sponsor = (onPhase) => {
      report = onPhase;
      return new Promise<void>((resolve) => (finish = resolve));
    };
    const { audio } = await boot(fake);
    expect(controller!.getSnapshot()).toMatchObject({
      screen: 'kindling',
      sponsorPhase: 'Checking your access…',
    });
    for (const phase of phases) report(phase);
    expect(controller!.getSnapshot().sponsorPhase).toBe(phases.at(-1) ?? 'Checking your access…');
    expect(fake.chain.listClaims).not.toHaveBeenCalled();
    finish();
    await tick();
    expect(controller!.getSnapshot()).toMatchObject({
      sponsored: true,
      showBloom: bloom,
      sponsorPhase: null,
    });
    expect(controller!.getSnapshot().screen).toBe(bloom ? 'bloom' : 'founding');
    expect(audio.chime).toHaveBeenCalledTimes(bloom ? 1 : 0);
    controller!.endBloom();
    expect(controller!.getSnapshot().screen).toBe('founding');
  });

  it('shows a failed sponsorship until "Try again", which starts exactly one new attempt', async () => {
    const fake = fakeChain();
    fake.answers.sponsor = () => Promise.reject(new Error('no open sponsorship offer'));
    await boot(fake);
    await tick(60_000);
    expect(controller!.getSnapshot()).toMatchObject({
      screen: 'sponsor-failure',
      sponsorError: 'no open sponsorship offer',
    });
    expect(fake.chain.ensureSkarrowSponsored).toHaveBeenCalledTimes(1);
    fake.answers.sponsor = () => Promise.resolve();
    controller!.retrySponsorship();
    await tick();
    expect(fake.chain.ensureSkarrowSponsored).toHaveBeenCalledTimes(2);
    expect(controller!.getSnapshot().screen).toBe('founding');
  });

  it('keeps the last map and shows the failure until a poll succeeds', async () => {
    const fake = ownedWorld();
    await boot(fake);
    expect(controller!.getSnapshot().mapClaims).toHaveLength(3);
    fake.answers.claims = () => Promise.reject(new Error('HTTP 500'));
    fake.answers.load = () => Promise.reject(new Error(''));
    await tick(30_000);
    expect(controller!.getSnapshot()).toMatchObject({ netError: 'the depths flicker — reconnecting…' });
    expect(controller!.getSnapshot().mapClaims).toHaveLength(3);
    fake.answers.load = (id) => Promise.resolve({ state: claimState(id) });
    await tick(OWN_POLL_MS);
    expect(controller!.getSnapshot().netError).toBeNull();
  });
});

describe('the own claim', () => {
  it.each([
    [
      'by address, the oldest of two',
      [mapClaim('old', 0, 0, { owner: ME.address }), mapClaim('new', 5, 5, { owner: ME.address })],
      'old',
    ],
    ['by public key', [mapClaim('k', 0, 0, { owner: ME.publicKeyHex })], 'k'],
    [
      'none when its only claim was rejected',
      [mapClaim('r', 0, 0, { owner: ME.address, accepted: false })],
      null,
    ],
  ])('is recognised %s', async (_how, claims, expected) => {
    const fake = fakeChain();
    fake.answers.claims = () => Promise.resolve(claims);
    await boot(fake);
    expect(controller!.getSnapshot().myClaim?.claimId ?? null).toBe(expected);
    expect(controller!.getSnapshot().screen).toBe(expected === null ? 'founding' : 'main');
  });

  it('holds back five polls that lack a submitted move and adopts the sixth', async () => {
    const before = claimState('own', { moves: [move('a')] });
    const fake = ownedWorld([before]);
    await boot(fake);
    expect(controller!.getSnapshot().ownState).toBe(before);
    await controller!.onBuild('farm');
    const adopted: (ClaimState | null)[] = [];
    for (let poll = 1; poll <= 6; poll += 1) {
      fake.answers.load = () =>
        Promise.resolve({ state: claimState('own', { moves: [move('a')], salvage: poll }) });
      await tick(OWN_POLL_MS);
      adopted.push(controller!.getSnapshot().ownState);
    }
    expect(adopted.slice(0, 5).every((s) => s === before)).toBe(true);
    expect(adopted[5]?.salvage).toBe(6);
  });

  it('stops holding after adopting a lagging state anyway: the move is not awaited again', async () => {
    const before = claimState('own', { moves: [move('a')] });
    const fake = ownedWorld([before]);
    await boot(fake);
    await controller!.onBuild('farm');
    for (let poll = 1; poll <= 8; poll += 1) {
      fake.answers.load = () =>
        Promise.resolve({ state: claimState('own', { moves: [move('a')], salvage: poll }) });
      await tick(OWN_POLL_MS);
    }
    expect(controller!.getSnapshot().ownState?.salvage).toBe(8);
  });

  it('counts neighbours in reach and computes the projection once per adoption', async () => {
    const fake = ownedWorld();
    await boot(fake);
    const s = controller!.getSnapshot();
    expect(s.neighborsInReach).toBe(1);
    expect(s.view).toMatchObject({ biomass: 0, brightness: 'DARK' });
    expect(s.loadedStates.get('own')).toBe(s.ownState);
  });
});

describe('selection', () => {
  it('toggles, asks the node to hold the claim once per selection, and drops a late result', async () => {
    const fake = ownedWorld();
    await boot(fake);
    let answerFar!: (value: { state: ClaimState }) => void;
    fake.answers.load = (id) =>
      id === 'far'
        ? new Promise((resolve) => (answerFar = resolve))
        : Promise.resolve({ state: claimState(id) });
    controller!.selectClaim('far');
    expect(controller!.getSnapshot().rangeRingVisible).toBe(true);
    controller!.selectClaim('near');
    answerFar({ state: claimState('far') });
    await tick();
    const s = controller!.getSnapshot();
    expect(s.loadedStates.has('far')).toBe(false);
    expect(s.selectedState?.claimId).toBe('near');
    expect(s.selectedDist).toBe(3);
    await tick(SELECTED_POLL_MS * 2);
    expect(fake.chain.requestClaimContent.mock.calls.map((c) => c[1])).toEqual(['far', 'near']);
    controller!.selectClaim('near');
    expect(controller!.getSnapshot()).toMatchObject({ selectedClaimId: null, rangeRingVisible: false });
    expect(controller!.getSnapshot().loadedStates.has('near')).toBe(true);
  });
});

describe('heartbeats', () => {
  const lastBeat = (ageMs: number) => move('hb', 'ok', { op: 'heartbeat', ms: NOW - ageMs });

  it.each([
    ['no accepted heartbeat yet', claimState('own'), 1],
    [
      'the last one 3 h 59 min old',
      claimState('own', { moves: [lastBeat(HEARTBEAT_INTERVAL_MS - 60_000)] }),
      0,
    ],
    ['the last one 4 h 0 min old', claimState('own', { moves: [lastBeat(HEARTBEAT_INTERVAL_MS)] }), 1],
    ['six accepted today', claimState('own', { heartbeatDays: { [utcDay(NOW)]: 6 } }), 0],
  ])('sends one at the first check with %s', async (_case, state, sent) => {
    const fake = ownedWorld([state]);
    await boot(fake);
    expect(fake.chain.submitSkarrowMove.mock.calls.filter((c) => c[3] === 'heartbeat')).toHaveLength(sent);
  });

  it('waits for the next check while a build is being mined', async () => {
    const fake = ownedWorld();
    const done: (() => void)[] = [];
    fake.answers.submit = () => new Promise((resolve) => done.push(() => resolve('sha256:x')));
    const { audio } = await boot(fake);
    // The first adoption's check sent a heartbeat; finish it, then start a build before the next check.
    done.shift()!();
    await tick();
    vi.setSystemTime(NOW + HEARTBEAT_INTERVAL_MS);
    void controller!.onBuild('beacon');
    expect(audio.thock).toHaveBeenCalledTimes(1);
    expect(controller!.getSnapshot()).toMatchObject({ busy: true, beaconJustBuilt: true });
    void controller!.onBuild('farm');
    expect(fake.chain.submitSkarrowMove).toHaveBeenCalledTimes(2);
    expect(audio.thock).toHaveBeenCalledTimes(2);
    await controller!.heartbeatTick();
    expect(fake.chain.submitSkarrowMove).toHaveBeenCalledTimes(2);
    done.shift()!();
    await tick();
    void controller!.heartbeatTick();
    expect(fake.chain.submitSkarrowMove.mock.calls.map((c) => c[3])).toEqual([
      'heartbeat',
      'build beacon',
      'heartbeat',
    ]);
  });
});

describe('moves, notices and ceremonies', () => {
  it('announces two rejections of own moves once, joined in fold order, and clears the notice after 6 s', async () => {
    const fake = ownedWorld();
    await boot(fake);
    const ids = ['sha256:a', 'sha256:b'];
    fake.answers.submit = () => Promise.resolve(ids.shift()!);
    await controller!.onBuild('storehouse');
    await controller!.onTend(0);
    const folded = claimState('own', {
      moves: [
        move('sha256:b', 'rejected-unknown-structure'),
        move('sha256:other', 'rejected-unaffordable'),
        move('sha256:a', 'rejected-unaffordable'),
      ],
    });
    fake.answers.load = () => Promise.resolve({ state: folded });
    await tick(OWN_POLL_MS);
    expect(controller!.getSnapshot().notice).toBe(
      "There's no such structure to tend. · Not enough in your stores.",
    );
    await tick(NOTICE_CLEAR_MS - 1);
    expect(controller!.getSnapshot().notice).not.toBeNull();
    await tick(1);
    expect(controller!.getSnapshot().notice).toBeNull();
  });

  it('plays the ruin and the first tier change together, with the tier note only once', async () => {
    // A full day of heartbeats keeps the scheduler out of this test.
    const capped = { heartbeatDays: { [utcDay(NOW)]: 6 } };
    const before = claimState('own', {
      ...capped,
      brightness: 'DIM',
      structures: [structure(), structure({ kind: 'beacon' })],
    });
    const after = claimState('own', {
      ...capped,
      brightness: 'DARK',
      structures: [
        structure({ ruined: true, integrity: 0 }),
        structure({ kind: 'beacon', ruined: true, integrity: 0 }),
      ],
    });
    const storage = memoryStorage();
    const fake = ownedWorld([before, after, claimState('own', { ...after, brightness: 'DIM' })]);
    const { audio } = await boot(fake, storage);
    await tick(OWN_POLL_MS);
    const s = controller!.getSnapshot();
    expect(s.notice).toBe('the abyss takes the kelp farm · Dimmer — the abyss wears faster.');
    expect([...s.ruinFlashIdx]).toEqual([0, 1]);
    expect(s.tierShift).toBe(true);
    expect(audio.chime).toHaveBeenCalledTimes(2);
    expect(storage.getItem('skarrow-hint-tier')).toBe('1');
    await tick(OWN_POLL_MS);
    expect(controller!.getSnapshot().notice).toBe(
      'the abyss takes the kelp farm · Dimmer — the abyss wears faster.',
    );
    expect(audio.chime).toHaveBeenCalledTimes(3);
    expect(controller!.getSnapshot().ruinFlashIdx.size).toBe(0);
  });

  it('shows a failed move in the banner until the next success, in the player words when it has none', async () => {
    const fake = ownedWorld();
    await boot(fake);
    fake.answers.submit = () => Promise.reject(new Error(''));
    await controller!.onHarvest();
    expect(controller!.getSnapshot()).toMatchObject({
      error: 'the depths swallowed that signal — try again',
      busy: false,
      moveStatus: null,
    });
    fake.answers.submit = () => Promise.resolve('sha256:ok');
    await controller!.onHarvest();
    expect(controller!.getSnapshot().error).toBeNull();
  });

  it('sends an expedition to the selected claim with its prefix and position, and asks to hold it', async () => {
    const fake = ownedWorld();
    fake.answers.claims = () =>
      Promise.resolve([
        mapClaim('own', 0, 0, { owner: ME.address }),
        mapClaim('sha256:0123456789abcdef99', -2, 5),
      ]);
    const { audio } = await boot(fake);
    controller!.selectClaim('sha256:0123456789abcdef99');
    let lantern = false;
    controller!.subscribe(() => (lantern ||= controller!.getSnapshot().lanternPulse));
    await controller!.onExpedition();
    expect(fake.chain.submitSkarrowMove).toHaveBeenLastCalledWith(
      AUTH,
      ME,
      'own',
      'expedition 0123456789abcdef -2 5',
    );
    expect(lantern).toBe(true);
    expect(controller!.getSnapshot().lanternPulse).toBe(false);
    expect(audio.thock).toHaveBeenCalledTimes(1);
    expect(fake.chain.requestClaimContent).toHaveBeenCalledTimes(2);
  });
});

describe('one-time hints', () => {
  it.each([
    ['nothing stored', memoryStorage(), false],
    ['"1" stored', memoryStorage({ 'skarrow-hint-tend': '1' }), true],
    ['another value stored', memoryStorage({ 'skarrow-hint-tend': 'yes' }), false],
    ['a store that cannot be read', memoryStorage({}, true), true],
    ['no store', undefined, true],
  ])('reads the tend hint as seen or not from %s', (_, storage, seen) => {
    controller = makeController(fakeChain().chain, { storage }).controller;
    expect(controller.getSnapshot().hintSeen.tend).toBe(seen);
  });

  it('dismisses the tend hint for good: stored, and seen again by the next start', () => {
    const storage = memoryStorage();
    controller = makeController(fakeChain().chain, { storage }).controller;
    controller.dismissTendHint();
    expect(controller.getSnapshot().hintSeen).toEqual({ tend: true, tier: false });
    expect(storage.getItem('skarrow-hint-tend')).toBe('1');
    controller.destroy();
    controller = makeController(fakeChain().chain, { storage }).controller;
    expect(controller.getSnapshot().hintSeen.tend).toBe(true);
  });

  it('keeps a dismissed tend hint hidden for the run when the store refuses the write', () => {
    const readOnly: Storage = {
      ...memoryStorage(),
      getItem: () => null,
      setItem: () => {
        throw new Error('quota');
      },
    };
    controller = makeController(fakeChain().chain, { storage: readOnly }).controller;
    expect(controller.getSnapshot().hintSeen.tend).toBe(false);
    controller.dismissTendHint();
    expect(controller.getSnapshot().hintSeen.tend).toBe(true);
  });
});

describe('full-stores hints', () => {
  const capped = { heartbeatDays: { [utcDay(NOW)]: 6 } };
  const shownOverPolls = async (resource: 'salvage' | 'biomass', polls: number) => {
    const shown: boolean[] = [];
    for (let i = 0; i < polls; i += 1) {
      shown.push(controller!.getSnapshot().fullStores[resource].shown);
      await tick(OWN_POLL_MS);
    }
    return shown;
  };

  // A ruined storehouse can leave the stock above the shrunken cap (40 half-units here).
  it.each([
    ['salvage', (stock: number) => ({ salvage: stock })],
    ['biomass', (stock: number) => ({ biomass: stock })],
  ] as const)(
    'shows %s at its cap until the stock first drops below, then never again this run',
    async (resource, at) => {
      await boot(ownedWorld([50, 40, 39, 45].map((stock) => claimState('own', { ...capped, ...at(stock) }))));
      expect(await shownOverPolls(resource, 4)).toEqual([true, true, false, false]);
    },
  );

  it('retires each resource on its own', async () => {
    await boot(
      ownedWorld([
        claimState('own', { ...capped, salvage: 40, biomass: 40 }),
        claimState('own', { ...capped, salvage: 40, biomass: 10 }),
      ]),
    );
    expect(await shownOverPolls('biomass', 2)).toEqual([true, false]);
    expect(controller!.getSnapshot().fullStores.salvage.shown).toBe(true);
  });

  it('never shows below the cap', async () => {
    await boot(ownedWorld([claimState('own', { ...capped, salvage: 39, biomass: 0 })]));
    await tick(OWN_POLL_MS);
    const { ownState, fullStores } = controller!.getSnapshot();
    expect(ownState).not.toBeNull();
    expect([fullStores.salvage.shown, fullStores.biomass.shown]).toEqual([false, false]);
  });
});

describe('founding', () => {
  it('founds with the trimmed name, reloads the map, blooms and chimes; a failure keeps the inputs', async () => {
    const fake = fakeChain();
    fake.answers.claims = () => Promise.resolve([mapClaim('x', 0, 0)]);
    const { audio } = await boot(fake);
    controller!.setFoundName('  Kelpmoor  ');
    controller!.pickFoundingSpot(1, 1);
    expect(controller!.getSnapshot().spacingOk).toBe(false);
    await controller!.onFound();
    expect(fake.chain.foundClaim).not.toHaveBeenCalled();

    controller!.pickFoundingSpot(2, -1);
    fake.answers.found = () => Promise.reject(new Error(''));
    await controller!.onFound();
    expect(controller!.getSnapshot()).toMatchObject({
      error: 'the ground would not hold — try again',
      foundName: '  Kelpmoor  ',
    });

    fake.answers.found = () => Promise.resolve({});
    fake.answers.claims = () =>
      Promise.resolve([mapClaim('x', 0, 0), mapClaim('mine', 2, -1, { owner: ME.address })]);
    await controller!.onFound();
    expect(fake.chain.foundClaim).toHaveBeenLastCalledWith(AUTH, ME, 'Kelpmoor', 2, -1);
    expect(controller!.getSnapshot()).toMatchObject({ error: null, claimBloom: true, screen: 'main' });
    expect(audio.chime).toHaveBeenCalledTimes(1);
    await tick(2_200);
    expect(controller!.getSnapshot().claimBloom).toBe(false);
  });

  it('waits while the node catches up, shows how far it is, and founds once it is in step', async () => {
    const fake = fakeChain();
    const info = (state: string, height: number, signed: number | null) => ({
      sync: { state, height, signed_height: signed },
    });
    let answer = info('catching_up', 40, 10_000);
    fake.answers.probe = () => Promise.resolve(answer);
    await boot(fake);
    controller!.setFoundName('Kelpmoor');
    controller!.pickFoundingSpot(2, -1);
    expect(controller!.getSnapshot()).toMatchObject({
      screen: 'founding',
      busy: true,
      sync: { state: 'catching_up', height: 40, signedHeight: 10_000 },
    });
    await controller!.onFound();
    expect(fake.chain.foundClaim).not.toHaveBeenCalled();

    // Asked again within a second while it catches up, not at the idle probe's pace.
    answer = info('catching_up', 6_000, 10_000);
    await tick(1_000);
    expect(controller!.getSnapshot().sync?.height).toBe(6_000);
    answer = info('in_step', 10_000, 10_000);
    await tick(1_000);
    expect(controller!.getSnapshot().busy).toBe(false);
    await controller!.onFound();
    expect(fake.chain.foundClaim).toHaveBeenCalledTimes(1);

    // A node that stalls lets the player go on; a solo node never waits.
    for (const [state, waits] of [
      ['catching_up', true],
      ['stalled', false],
      ['solo', false],
    ] as const) {
      answer = info(state, 5, state === 'solo' ? null : 9);
      await tick(20_000);
      expect(controller!.getSnapshot().busy).toBe(waits);
    }
  });

  it('cuts the name at 40 characters', () => {
    const fake = fakeChain();
    controller = makeController(fake.chain).controller;
    controller.setFoundName('x'.repeat(45));
    expect(controller.getSnapshot().foundName).toHaveLength(40);
  });
});

describe('teardown', () => {
  it('stops every poll and silences the audio', async () => {
    const fake = ownedWorld();
    const { audio } = await boot(fake);
    const calls = fake.chain.loadClaim.mock.calls.length;
    controller!.destroy();
    await tick(120_000);
    expect(fake.chain.loadClaim.mock.calls.length).toBe(calls);
    expect(audio.teardown).toHaveBeenCalledTimes(1);
  });
});
