// The pictures painted once on canvases, in real Chromium, beside the styles they stand for:
// the map's vignette, the map box's outer shadows and the backdrop's water each match their
// CSS drawing pixel for pixel within a few levels, on white (where a difference shows most).

import { mkdtempSync, rmSync } from 'node:fs';
import type { Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { SHADOW_REACH_PX } from '../src/map/mapShadows.ts';
import { buildPage, launchChromium, serve } from './browser/chromium.ts';

const VIEWPORT = { width: 1280, height: 2000 };
const MAP_BOX = { width: 818, height: 650 };
/** Levels (of 255) a channel may differ by: the blurs' and gradients' own rounding. */
const MOST_LEVELS = 4;
/** Anti-aliased edges (the rounded box's corners) may differ a little more, in a few channels. */
const EDGE_LEVELS = 8;
const EDGE_CHANNELS = 12;

let work: string;
let server: Server | undefined;
let browser: Browser | undefined;
let page: Page;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'skarrow-still-paint-'));
  const dist = join(work, 'dist');
  await buildPage('still-paint', dist);
  const served = await serve(dist);
  server = served.server;
  browser = await launchChromium();
  page = await browser.newPage({ viewport: VIEWPORT });
  await page.goto(`${served.origin}/index.html`);
  await page.waitForSelector('body[data-ready="yes"]', { state: 'attached' });
}, 120_000);

afterAll(async () => {
  await browser?.close();
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

interface Case {
  name: string;
  width: number;
  height: number;
  /** Markup of the CSS drawing, in a box of width × height at the top left. */
  css: (width: number, height: number) => string;
  /** What the page paints on a canvas of the same box (test/browser/still-paint). */
  paint: 'mapVignette' | 'mapShadows' | 'abyssWater';
}

const reach = SHADOW_REACH_PX;
const CASES: Case[] = [
  {
    name: "the map's vignette",
    ...MAP_BOX,
    css: (w, h) =>
      `<div style="width:${w}px;height:${h}px;box-shadow:inset 0 0 9vw 2vw #00000080;` +
      `background:radial-gradient(ellipse at 50% 62%, transparent 55%, rgba(0, 0, 0, 0.32) 100%)"></div>`,
    paint: 'mapVignette',
  },
  {
    name: "the map box's outer shadows",
    width: MAP_BOX.width + 2 * reach,
    height: MAP_BOX.height + 2 * reach,
    css: () =>
      `<div style="position:absolute;left:${reach}px;top:${reach}px;width:${MAP_BOX.width}px;height:${MAP_BOX.height}px;` +
      `border-radius:10px;background:#051620;box-shadow:0 0 70px #58d6c812, 0 30px 90px #0000008c"></div>`,
    paint: 'mapShadows',
  },
  {
    name: "the backdrop's water",
    width: 1280,
    height: 840,
    css: (w, h) =>
      `<div style="width:${w}px;height:${h}px;background:radial-gradient(60rem 34rem at 50% 0%, ` +
      `rgba(154, 123, 255, 0.05), transparent 62%), linear-gradient(#020c11, #010609 55%, #000406)"></div>`,
    paint: 'abyssWater',
  },
];

/** The largest difference of any colour channel between the two boxes, and how many exceed the bound. */
async function compare(c: Case): Promise<{ most: number; over: number }> {
  await page.evaluate(
    `stillPaint.show(${JSON.stringify(c.css(c.width, c.height))}, ${c.width}, ${c.height}, '${c.paint}')`,
  );
  const shot = await page.screenshot({ clip: { x: 0, y: 0, width: c.width, height: 2 * c.height } });
  return page.evaluate(
    async ({ png, width, height, bound }) => {
      const image = new Image();
      image.src = `data:image/png;base64,${png}`;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = 2 * height;
      const ctx = canvas.getContext('2d')!;
      ctx.drawImage(image, 0, 0);
      const px = ctx.getImageData(0, 0, width, 2 * height).data;
      const half = width * height * 4;
      let most = 0;
      let over = 0;
      for (let i = 0; i < half; i += 1) {
        if (i % 4 === 3) continue;
        const d = Math.abs(px[i]! - px[i + half]!);
        most = Math.max(most, d);
        if (d > bound) over += 1;
      }
      return { most, over };
    },
    { png: shot.toString('base64'), width: c.width, height: c.height, bound: MOST_LEVELS },
  );
}

describe('pictures painted once match the styles they stand for', () => {
  it.each(CASES.map((c) => [c.name, c] as const))('%s', async (_, c) => {
    const { most, over } = await compare(c);
    expect(most).toBeLessThanOrEqual(EDGE_LEVELS);
    expect(over, `channels over ${MOST_LEVELS} levels`).toBeLessThanOrEqual(EDGE_CHANNELS);
  });
});
