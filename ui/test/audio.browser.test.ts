// The game's sound graphs rendered by Chromium's own Web Audio engine: every
// sound is audible, none comes near clipping.

import { mkdtempSync, rmSync } from 'node:fs';
import type { Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildPage, launchChromium, serve } from './browser/chromium.ts';
import type { Level } from './browser/audio-render/renderAudio.ts';

let work: string;
let server: Server | undefined;
let browser: Browser | undefined;
let levels: Record<string, Level>;
const pageErrors: string[] = [];

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'skarrow-audio-'));
  const dist = join(work, 'dist');
  await buildPage('audio-render', dist);
  const served = await serve(dist);
  server = served.server;
  browser = await launchChromium();
  const page = await browser.newPage();
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.goto(`${served.origin}/index.html`);
  // The policy forbids eval, so a polled predicate cannot run in the page.
  await page.waitForSelector('body[data-ready="1"]', { state: 'attached', timeout: 60_000 });
  const result = (await page.evaluate('window.levels')) as Record<string, Level> | { error: string };
  if ('error' in result) throw new Error(`rendering failed: ${result.error}`);
  levels = result;
}, 120_000);

afterAll(async () => {
  await browser?.close();
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe('sound rendered in Chromium', () => {
  it('renders under the page policy without errors', () => {
    expect(pageErrors).toEqual([]);
    expect(Object.keys(levels).sort()).toEqual(['chime', 'deepTone', 'rumble', 'thock']);
  });

  // Floors: heard at all, and sustained rather than a click. Ceilings: the
  // envelope peaks (the swell's top for the rumble, whose filtered noise stays
  // inside unity), all far below clipping.
  it.each([
    ['rumble', 1e-4, 1e-3, 0.03],
    ['deepTone', 0.01, 5e-3, 0.0301],
    ['thock', 0.01, 1e-3, 0.0501],
    ['chime', 0.01, 1e-3, 0.0651],
  ])('%s peaks above %s (RMS above %s) and below %s', (sound, floor, rmsFloor, ceiling) => {
    const { peak, rms } = levels[sound]!;
    expect(peak).toBeGreaterThan(floor);
    expect(rms).toBeGreaterThan(rmsFloor);
    expect(peak).toBeLessThan(ceiling);
  });
});
