// A shared world on loopback with the game built and served beside it, and a Chromium to play
// it in: what every browser test of players on their own nodes starts from.

import { mkdtempSync, rmSync } from 'node:fs';
import type { Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { buildGame, launchChromium, serve } from './chromium.ts';
import { startWorld, type World, type WorldOptions } from '../nlWorld.ts';

export interface WorldGame {
  world: World;
  origin: string;
  browser: Browser;
  /** Closes the browser and the server, stops the world and removes its folder. */
  stop(): Promise<void>;
}

/** Everything that came up is stopped again when a later part fails. */
export async function startWorldGame(name: string, options: WorldOptions): Promise<WorldGame> {
  const work = mkdtempSync(join(tmpdir(), `skarrow-${name}-`));
  let world: World | undefined;
  let server: Server | undefined;
  let browser: Browser | undefined;
  const stop = async () => {
    await browser?.close();
    server?.close();
    await world?.stop();
    rmSync(work, { recursive: true, force: true });
  };
  try {
    // Both are awaited to the end, so that a world that came up is stopped even when the build
    // failed.
    const [started, built] = await Promise.allSettled([startWorld(options), buildGame(join(work, 'dist'))]);
    if (started.status === 'fulfilled') world = started.value;
    for (const step of [started, built]) if (step.status === 'rejected') throw step.reason;
    const served = await serve(join(work, 'dist'));
    server = served.server;
    browser = await launchChromium();
    return { world: world as World, origin: served.origin, browser, stop };
  } catch (failure) {
    await stop();
    throw failure;
  }
}
