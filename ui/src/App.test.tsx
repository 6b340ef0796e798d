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
