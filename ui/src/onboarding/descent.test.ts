// The guided descent driven through the controller, on fake timers and a fake chain.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { GameController } from '../controller/GameController.ts';
import { OWN_POLL_MS } from '../controller/GameController.ts';
import {
  ME,
  claimState,
  fakeChain,
  makeController,
  mapClaim,
  memoryStorage,
  move,
  structure,
} from '../controller/__fixtures__/gameFixtures.ts';
import type { ClaimState, MapClaim } from '../engine/skarrowEngine.ts';
import { utcDay } from '../engine/skarrowEngine.ts';
import { DESCENT_PAUSE_MS } from './beats.ts';

const NOW = Date.UTC(2026, 11, 15, 12);
const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);
const NEIGHBOUR = mapClaim('sha256:abcdef0123456789ff', 0, 0);

let controller: GameController | undefined;

/** Steps the clock until the condition holds (a poll lands somewhere inside its period). */
async function until(condition: () => boolean, limitMs = 2 * OWN_POLL_MS) {
  for (let waited = 0; !condition() && waited < limitMs; waited += 50) await tick(50);
  expect(condition()).toBe(true);
}

beforeEach(() => vi.useFakeTimers({ now: NOW }));
afterEach(() => {
  controller?.destroy();
  controller = undefined;
  vi.useRealTimers();
});

/** A chain whose map and own state the test rewrites as the story goes. */
function world(storage: Storage, options: { reducedMotion?: boolean } = {}) {
  const fake = fakeChain();
  const w = {
    claims: [NEIGHBOUR] as MapClaim[],
    own: null as ClaimState | null,
  };
  fake.answers.claims = () => Promise.resolve(w.claims);
  fake.answers.load = (id) =>
    Promise.resolve({
      state: id === 'own' && w.own !== null ? w.own : claimState(id, { owner: 'nl1other' }),
    });
  // Heartbeats stay out of the story: the day's cap is reached.
  const capped = { heartbeatDays: { [utcDay(NOW)]: 6 } };
  const made = makeController(fake.chain, { storage, reducedMotion: () => options.reducedMotion === true });
  controller = made.controller;
  const camera = { flyTo: vi.fn() };
  controller.attachCamera(camera);
  const found = () => {
    w.claims = [NEIGHBOUR, mapClaim('own', 3, 3, { owner: ME.address })];
    w.own = claimState('own', {
      ...capped,
      header: { v: 1, kind: 'skarrow-claim', name: 'own', x: 3, y: 3 },
    });
  };
  fake.answers.found = () => {
    found();
    return Promise.resolve({});
  };
  return { fake, w, camera, capped, found, c: made.controller, audio: made.audio };
}

async function start(c: GameController) {
  c.start();
  c.pressPlay();
  await tick();
}

describe('a new player’s descent', () => {
  it('walks beats 1 to 6 on what the chain shows, then offers a first expedition', async () => {
    const storage = memoryStorage();
    const { c, w, camera, fake } = world(storage);
    await start(c);

    // Beat 1: the suggestion next to the only claim, the camera on it.
    expect(c.getSnapshot()).toMatchObject({
      screen: 'founding',
      descent: { beat: 1 },
      foundPos: { x: -2, y: -2 },
    });
    await tick();
    expect(camera.flyTo).toHaveBeenLastCalledWith(-2, -2, 1.6, 600);
    c.setFoundName('Lanternfall');
    c.pickFoundingSpot(3, 3);
    const founding = c.onFound();
    expect(c.getSnapshot().descent.beat).toBe(2);
    expect(storage.getItem('skarrow-descent')).toBe('1');
    expect(storage.getItem('skarrow-coach:found')).toBe('1');
    await founding;

    // Beat 3 once the claim is the player's; its "Got it" waits for a heartbeat in the state.
    expect(c.getSnapshot().descent.beat).toBe(3);
    expect(storage.getItem('skarrow-descent')).toBe('2');
    c.descentGotIt();
    expect(c.getSnapshot().descent.beat).toBe(3);
    w.own = { ...w.own!, moves: [move('hb', 'rejected-capped', { op: 'heartbeat' })] };
    await tick(OWN_POLL_MS);
    expect(c.getSnapshot().descent.beat3HeartbeatSeen).toBe(true);
    c.descentGotIt();
    expect(storage.getItem('skarrow-coach:lantern')).toBe('1');

    // Beat 4: a dwell before "Got it".
    expect(c.getSnapshot().descent).toMatchObject({ beat: 4, beat4Ready: false, beat4Reveal: true });
    c.descentGotIt();
    expect(c.getSnapshot().descent.beat).toBe(4);
    await tick(1_200);
    c.descentGotIt();

    // Beat 5: the farm, with its fixed flavour, completes when the state shows it.
    expect(c.getSnapshot().descent.beat).toBe(5);
    const build = c.onBuild('farm');
    expect(c.getSnapshot().moveStatus?.flavor).toBe('Kelp roots test the silt…');
    expect(c.getSnapshot().descent.beat5Puff).toBe(true);
    await build;
    w.own = { ...w.own!, structures: [structure()], moves: [...w.own!.moves, move('sha256:new')] };
    await until(() => c.getSnapshot().descent.beat === 6);
    expect(storage.getItem('skarrow-descent')).toBe('5');

    // Beat 6's flashes, then done.
    await tick(1_150);
    expect(c.getSnapshot().descent.beat6FlashStructIdx).toBeNull();
    await tick(50);
    expect(c.getSnapshot().descent).toMatchObject({ beat6Reveal: true, beat6FlashStructIdx: 0 });
    await tick(900);
    expect(c.getSnapshot().descent).toMatchObject({ beat6FlashStructIdx: null, beat6FlashBiomass: true });
    await tick(900);
    expect(c.getSnapshot().descent.beat6FlashBiomass).toBe(false);
    c.descentGotIt();
    expect(storage.getItem('skarrow-descent')).toBe('6');

    // Beat 7: the neighbour in reach is selected and the camera goes to it.
    expect(c.getSnapshot()).toMatchObject({
      descent: { beat: 'done', beat7Active: true },
      selectedClaimId: NEIGHBOUR.claimId,
    });
    await tick();
    expect(camera.flyTo).toHaveBeenLastCalledWith(0, 0, 1.4, 800);
    await c.onExpedition();
    expect(c.getSnapshot().descent.beat7Active).toBe(false);
    expect(storage.getItem('skarrow-descent-beat7')).toBe('1');
    expect(fake.chain.submitSkarrowMove).toHaveBeenLastCalledWith(
      expect.anything(),
      ME,
      'own',
      'expedition abcdef0123456789 0 0',
    );
    w.own = {
      ...w.own!,
      expeditionDays: { abcdef0123456789: utcDay(NOW) },
      moves: [...w.own!.moves, move('sha256:trip', 'ok', { op: 'expedition' })],
    };
    await until(() => c.getSnapshot().descent.beat7Flash === NEIGHBOUR.claimId);
    await tick(1_400);
    expect(c.getSnapshot().descent.beat7Flash).toBeNull();
  });

  it('makes every camera move instant under reduced motion', async () => {
    const { c, camera } = world(memoryStorage(), { reducedMotion: true });
    await start(c);
    await tick();
    expect(camera.flyTo).toHaveBeenLastCalledWith(-2, -2, 1.6, 0);
  });
});

describe('pause, skip and resumption', () => {
  it('pauses beat 2 after 20 s without a claim, storing nothing; the next run resumes at beat 2', async () => {
    const storage = memoryStorage();
    const { c, fake } = world(storage);
    fake.answers.found = () => new Promise(() => {});
    await start(c);
    c.setFoundName('Slowwater');
    void c.onFound();
    await tick(DESCENT_PAUSE_MS - 1);
    expect(c.getSnapshot().descent.beat).toBe(2);
    await tick(1);
    expect(c.getSnapshot().descent.beat).toBe('done');
    expect(storage.getItem('skarrow-descent')).toBe('1');
    c.destroy();

    const next = world(storage);
    await start(next.c);
    expect(next.c.getSnapshot().descent.beat).toBe(2);
  });

  it('pauses at once when the founding fails during beat 2', async () => {
    const { c, fake } = world(memoryStorage());
    fake.answers.found = () => Promise.reject(new Error('proof of work refused'));
    await start(c);
    c.setFoundName('Brittle');
    await c.onFound();
    expect(c.getSnapshot()).toMatchObject({ descent: { beat: 'done' }, error: 'proof of work refused' });
  });

  it('skipping stores "done" for good and lets the founding coach card show', async () => {
    const storage = memoryStorage();
    const { c } = world(storage);
    await start(c);
    expect(c.getSnapshot().lastCoachKind).toBe('found');
    c.skipDescent();
    expect(storage.getItem('skarrow-descent')).toBe('done');
    expect(c.getSnapshot()).toMatchObject({ descent: { beat: 'done' }, coachKind: 'found' });
    c.dismissCoach('found');
    expect(c.getSnapshot().coachKind).toBeNull();
    expect(c.getSnapshot().lastCoachKind).toBe('found');
  });

  it.each([
    [{ 'skarrow-descent': '4' }, true, 6],
    [{ 'skarrow-descent': '4' }, false, 5],
    [{}, true, 3],
    [{ 'skarrow-descent': 'done' }, true, 'done'],
    [{ 'skarrow-descent': 'nonsense' }, false, 'done'],
  ])('a returning player with %o and a structure %s resumes at %s', async (stored, built, beat) => {
    const { c, found, w } = world(memoryStorage(stored));
    found();
    if (built) w.own = { ...w.own!, structures: [structure()] };
    await start(c);
    expect(c.getSnapshot().descent.beat).toBe(beat);
  });

  it('passes beat 5 at the first own poll after beat 4 when a structure already stands', async () => {
    const storage = memoryStorage();
    const { c, found, w } = world(storage);
    found();
    w.own = { ...w.own!, structures: [structure()], moves: [move('hb', 'ok', { op: 'heartbeat' })] };
    await start(c);
    expect(c.getSnapshot().descent.beat).toBe(3);
    c.descentGotIt();
    await tick(1_200);
    c.descentGotIt();
    expect(c.getSnapshot().descent.beat).toBe(5);
    expect(storage.getItem('skarrow-descent')).toBe('4');
    await until(() => c.getSnapshot().descent.beat === 6);
    expect(storage.getItem('skarrow-descent')).toBe('5');
  });

  it('runs from the run’s own copy when storage fails, and never offers beat 7', async () => {
    const { c, found } = world(memoryStorage({}, true));
    await start(c);
    expect(c.getSnapshot().descent.beat).toBe(1);
    c.skipDescent();
    found();
    await c.refreshMap();
    await tick(OWN_POLL_MS);
    expect(c.getSnapshot()).toMatchObject({ screen: 'main', descent: { beat: 'done', beat7Active: false } });
  });

  it('declining beat 7 keeps the selection and never offers it again', async () => {
    const storage = memoryStorage({ 'skarrow-descent': 'done' });
    const { c, found } = world(storage);
    found();
    await start(c);
    expect(c.getSnapshot().descent.beat7Active).toBe(true);
    c.declineBeat7();
    expect(c.getSnapshot()).toMatchObject({
      descent: { beat7Active: false },
      selectedClaimId: NEIGHBOUR.claimId,
    });
    expect(storage.getItem('skarrow-descent-beat7')).toBe('1');
  });
});
