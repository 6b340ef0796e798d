// @vitest-environment jsdom
// Each part of the screen re-renders only for the slice of the controller's state it shows.

import { act, cleanup, render } from '@testing-library/react';
import { forwardRef, type ComponentProps } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from './App.tsx';

// jsdom draws nothing: the map's seafloor canvas finds no context and leaves it blank.
HTMLCanvasElement.prototype.getContext = () => null;
import type { GameController } from './controller/GameController.ts';
import {
  ME,
  claimState,
  fakeChain,
  makeController,
  mapClaim,
  memoryStorage,
} from './controller/__fixtures__/gameFixtures.ts';

const renders = vi.hoisted(() => ({ map: 0, homestead: 0, header: 0 }));

vi.mock('./map/SkarrowMap.tsx', async (importOriginal) => {
  const real = await importOriginal<typeof import('./map/SkarrowMap.tsx')>();
  const Counted = forwardRef<
    import('./map/SkarrowMap.tsx').SkarrowMapHandle,
    ComponentProps<typeof real.SkarrowMap>
  >(function Counted(props, ref) {
    renders.map += 1;
    return <real.SkarrowMap ref={ref} {...props} />;
  });
  return { ...real, SkarrowMap: Counted };
});
vi.mock('./homestead/Homestead.tsx', async (importOriginal) => {
  const real = await importOriginal<typeof import('./homestead/Homestead.tsx')>();
  return {
    ...real,
    Homestead: (props: ComponentProps<typeof real.Homestead>) => {
      renders.homestead += 1;
      return <real.Homestead {...props} />;
    },
  };
});
vi.mock('./screens/Header.tsx', async (importOriginal) => {
  const real = await importOriginal<typeof import('./screens/Header.tsx')>();
  return {
    ...real,
    Header: (props: ComponentProps<typeof real.Header>) => {
      renders.header += 1;
      return <real.Header {...props} />;
    },
  };
});

const NOW = Date.UTC(2026, 11, 15, 12);
let controller: GameController | undefined;

beforeEach(() => vi.useFakeTimers({ now: NOW }));
afterEach(() => {
  cleanup();
  controller?.destroy();
  controller = undefined;
  vi.useRealTimers();
});

/** The main screen of a player past the descent, with one neighbour in reach. */
async function mainScreen() {
  const fake = fakeChain();
  fake.answers.claims = () =>
    Promise.resolve([mapClaim('own', 0, 0, { owner: ME.address }), mapClaim('near', 3, 0)]);
  fake.answers.load = (id) =>
    Promise.resolve({ state: claimState(id, id === 'own' ? {} : { owner: 'nl1someoneelse' }) });
  const storage = memoryStorage({
    'skarrow-descent': 'done',
    'skarrow-descent-beat7': '1',
    'skarrow-coach:found': '1',
    'skarrow-coach:lantern': '1',
  });
  const made = makeController(fake.chain, { storage });
  controller = made.controller;
  controller.start();
  controller.pressPlay();
  await act(() => vi.advanceTimersByTimeAsync(0));
  const view = render(<App controller={controller} />);
  expect(view.container.querySelector('.lantern-panel')).not.toBeNull();
  return { c: controller, fake, view };
}

/** Renders of each part while `change` runs. */
async function rendersDuring(change: () => void) {
  renders.map = renders.homestead = renders.header = 0;
  await act(async () => change());
  return { ...renders };
}

describe('render counts', () => {
  it('a beacon card hover draws the range ring on the map and leaves the rail and the header alone', async () => {
    const { c } = await mainScreen();
    expect(await rendersDuring(() => c.setBeaconHover(true))).toEqual({ map: 1, homestead: 0, header: 0 });
    // With a claim selected the ring already shows: hovering changes nothing on screen.
    c.selectClaim('near');
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(await rendersDuring(() => c.setBeaconHover(false))).toEqual({ map: 0, homestead: 0, header: 0 });
  });

  it('a lost connection redraws the header and the rail (its harvest link), not the map', async () => {
    const { c, fake } = await mainScreen();
    fake.answers.probe = () => Promise.reject(new Error('refused'));
    expect(await rendersDuring(() => void vi.advanceTimersByTime(20_000))).toEqual({
      map: 0,
      homestead: 1,
      header: 1,
    });
    expect(c.getSnapshot().connected).toBe(false);
  });

  it('opening the sheet redraws the header (its link hides), not the map or the rail', async () => {
    const { c } = await mainScreen();
    expect(await rendersDuring(() => c.openHelp())).toEqual({ map: 0, homestead: 0, header: 1 });
  });
});

describe('a crowded space', () => {
  // 5,041 claims two units apart from -70 to 70, the player's own at the origin with six
  // beacons: a reach of 30 units, far past the edges of the 1024 × 768 window.
  const BEACONS = Array.from({ length: 6 }, () => ({
    kind: 'beacon' as const,
    integrity: 20,
    builtDay: 0,
    ruined: false,
  }));
  const CROWD = [] as ReturnType<typeof mapClaim>[];
  for (let y = -70; y <= 70; y += 2)
    for (let x = -70; x <= 70; x += 2)
      CROWD.push(
        x === 0 && y === 0 ? mapClaim('own', 0, 0, { owner: ME.address }) : mapClaim(`c${x},${y}`, x, y),
      );
  // Even coordinates from -30 to 30 on both axes, less the own claim.
  const IN_REACH = 31 * 31 - 1;

  async function crowdedScreen() {
    const fake = fakeChain();
    fake.answers.claims = () => Promise.resolve(CROWD);
    fake.answers.load = (id) => {
      const claim = CROWD.find((c) => c.claimId === id)!;
      const header = claim.header;
      return Promise.resolve({
        state: claimState(
          id,
          id === 'own' ? { header, structures: BEACONS } : { header, owner: claim.owner, glow: 7 },
        ),
      });
    };
    const storage = memoryStorage({
      'skarrow-descent': 'done',
      'skarrow-descent-beat7': '1',
      'skarrow-coach:found': '1',
      'skarrow-coach:lantern': '1',
    });
    controller = makeController(fake.chain, { storage }).controller;
    controller.start();
    controller.pressPlay();
    await act(() => vi.advanceTimersByTimeAsync(0));
    const view = render(<App controller={controller} />);
    return { c: controller, view };
  }

  it('counts every neighbour in reach and selects and ranks claims the map does not hold', async () => {
    const { c, view } = await crowdedScreen();
    const text = () => view.container.textContent ?? '';
    const pins = () => view.container.querySelectorAll('.claim-pin');
    expect(text()).toContain(`${IN_REACH} neighbors in reach`);
    expect(pins().length).toBeLessThan(CROWD.length / 5);
    expect(view.container.querySelector('[data-claim-id="c-60,60"]')).toBeNull();

    // Far off screen, but in reach: chosen from anywhere the player finds it, it loads and shows.
    await act(async () => {
      c.selectClaim('c-30,30');
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(view.container.querySelector('.hs-selected-name')!.textContent).toBe('c-30,30');
    expect(view.container.querySelector('[data-claim-id="c-30,30"]')!.classList.contains('selected')).toBe(
      true,
    );
    expect(
      [...view.container.querySelectorAll('.hs-glow-row .hs-glow-name')].map((el) => el.textContent),
    ).toEqual(['c-30,30', 'own']);
    expect(text()).toContain(`${IN_REACH} neighbors in reach`);

    // A pin on screen selects by a click, as ever.
    const pin = view.container.querySelector<HTMLElement>('[data-claim-id="c4,2"]')!;
    await act(async () => {
      pin.click();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(view.container.querySelector('.hs-selected-name')!.textContent).toBe('c4,2');
    expect(view.container.querySelector('[data-claim-id="c-30,30"]')).toBeNull();
    expect(pins().length).toBeLessThan(CROWD.length / 5);
  });
});
