// The map of a crowded space in real Chromium: 5,000 claims, of which the field holds
// only the pins the camera can see (and the own and the selected one), with every pin
// that shows on screen among them, laid out by the real fonts within the box the
// visibility query reckons with; a drag brings other pins in and a click selects one.
// A frame that brings pins in holds the seafloor's picture, moved with the camera.

import { mkdtempSync, rmSync } from 'node:fs';
import type { Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { MapClaim } from '../src/engine/skarrowEngine.ts';
import { UNIT_PX } from '../src/map/mapGeometry.ts';
import { pinBox } from '../src/map/pinIndex.ts';
import { buildPage, launchChromium, serve } from './browser/chromium.ts';

const CLAIMS = 5000;
// The 1280 × 820 box shows about 53 × 34 units, some 460 claims two units apart.
const MOST_PINS = 800;

let work: string;
let server: Server | undefined;
let browser: Browser | undefined;
let page: Page;
let claims: MapClaim[];
const pageErrors: string[] = [];

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'skarrow-crowded-map-'));
  const dist = join(work, 'dist');
  await buildPage('map-bench', dist);
  const served = await serve(dist);
  server = served.server;
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.goto(`${served.origin}/index.html?claims=${CLAIMS}`);
  await page.waitForSelector('.claim-pin');
  claims = (await page.evaluate('window.mapClaims')) as MapClaim[];
}, 120_000);

afterAll(async () => {
  await browser?.close();
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

interface Held {
  id: string;
  /** The pin's laid-out box in field pixels. */
  box: { x0: number; y0: number; x1: number; y1: number };
  selected: boolean;
  own: boolean;
}

/** The pins the field holds, and the camera and map box as they stand. */
async function field(): Promise<{
  held: Held[];
  box: { width: number; height: number };
  pan: { x: number; y: number };
}> {
  return page.evaluate(`(() => {
    const map = document.querySelector('.skarrow-map');
    const rect = map.getBoundingClientRect();
    const cx = rect.left + map.clientLeft + map.clientWidth / 2;
    const cy = rect.top + map.clientTop + map.clientHeight / 2;
    const m = new DOMMatrixReadOnly(getComputedStyle(document.querySelector('.skarrow-map-field')).transform);
    const zoom = m.a;
    const toField = (x, y) => ({ x: (x - cx - m.e) / zoom, y: (y - cy - m.f) / zoom });
    const held = [...document.querySelectorAll('.claim-pin')].map((pin) => {
      // The untransformed box: a hover or press scale is no part of the layout.
      const r = pin.getBoundingClientRect();
      const a = toField(r.left, r.top);
      const b = toField(r.right, r.bottom);
      return {
        id: pin.getAttribute('data-claim-id'),
        box: { x0: a.x, y0: a.y, x1: b.x, y1: b.y },
        selected: pin.classList.contains('selected'),
        own: pin.classList.contains('own'),
      };
    });
    return { held, box: { width: map.clientWidth, height: map.clientHeight }, pan: { x: m.e / zoom, y: m.f / zoom } };
  })()`);
}

/** Checks the field against every claim: each one whose pin shows on screen is held, each held pin lies within its reckoned box, few are held. */
async function expectExact(): Promise<Held[]> {
  const { held, box, pan } = await field();
  expect(held.length).toBeLessThan(MOST_PINS);
  const byId = new Map(claims.map((c) => [c.claimId, c]));
  const heldIds = new Set(held.map((h) => h.id));
  // At zoom 1 the screen shows field pixels -pan ± half the box.
  const view = {
    x0: -pan.x - box.width / 2,
    y0: -pan.y - box.height / 2,
    x1: -pan.x + box.width / 2,
    y1: -pan.y + box.height / 2,
  };
  const missing = claims.filter((c) => {
    const b = pinBox(c);
    return b.x1 > view.x0 && b.x0 < view.x1 && b.y1 > view.y0 && b.y0 < view.y1 && !heldIds.has(c.claimId);
  });
  expect(missing.map((c) => c.header.name)).toEqual([]);
  for (const h of held) {
    const b = pinBox(byId.get(h.id)!);
    expect(h.box.x0, h.id).toBeGreaterThanOrEqual(b.x0 - 0.5);
    expect(h.box.x1, h.id).toBeLessThanOrEqual(b.x1 + 0.5);
    expect(h.box.y0, h.id).toBeGreaterThanOrEqual(b.y0 - 0.5);
    expect(h.box.y1, h.id).toBeLessThanOrEqual(b.y1 + 0.5);
  }
  return held;
}

async function drag(dx: number, dy: number): Promise<void> {
  const box = (await page.locator('.skarrow-map').boundingBox())!;
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let step = 1; step <= 20; step += 1) await page.mouse.move(x + (dx * step) / 20, y + (dy * step) / 20);
  await page.mouse.up();
}

describe('a map of 5,000 claims', () => {
  it('holds the pins on screen and the own and selected ones, while dragged; a pin brought in selects', async () => {
    const first = await expectExact();
    const own = first.find((h) => h.own)!;
    const selected = first.find((h) => h.selected)!;
    expect(own).toBeDefined();
    expect(selected).toBeDefined();

    // Forty units to the left and twenty up: the ground around (40, 20) comes to the centre.
    await drag(-40 * UNIT_PX, -20 * UNIT_PX);
    const moved = await expectExact();
    const ids = (held: Held[]) => new Set(held.map((h) => h.id));
    const gone = [...ids(first)].filter((id) => !ids(moved).has(id));
    expect(gone.length).toBeGreaterThan(100);
    expect(ids(moved).has(own.id)).toBe(true);
    expect(ids(moved).has(selected.id)).toBe(true);

    // The pin nearest the centre now, clicked, becomes the selected one.
    const { pan } = await field();
    const centre = { x: -pan.x / UNIT_PX, y: -pan.y / UNIT_PX };
    const target = moved
      .filter((h) => !h.own && !h.selected)
      .map((h) => claims.find((c) => c.claimId === h.id)!)
      .sort(
        (a, b) =>
          Math.hypot(a.header.x - centre.x, a.header.y - centre.y) -
          Math.hypot(b.header.x - centre.x, b.header.y - centre.y),
      )[0]!;
    await page.locator(`[data-claim-id="${target.claimId}"]`).click();
    await page.waitForSelector(`[data-claim-id="${target.claimId}"].selected`);

    // Back where it began: the new selection is held though off screen, the old one is let go.
    await drag(40 * UNIT_PX, 20 * UNIT_PX);
    const back = await expectExact();
    expect(back.filter((h) => h.selected).map((h) => h.id)).toEqual([target.claimId]);
    expect(ids(back).has(selected.id)).toBe(false);
    expect(pageErrors).toEqual([]);
  }, 60_000);

  it('holds the seafloor picture, moved with the camera, in the frames that bring pins in', async () => {
    // Every frame's time, each change of the field's pins, and each change of the canvas's
    // transform with the frame it was made in (a frame callback's time is the frame's).
    await page.evaluate(`(() => {
      const canvas = document.querySelector('.map-seafloor');
      const log = { frames: [], pinChanges: 0, transforms: [] };
      new MutationObserver(() => { log.pinChanges += 1; })
        .observe(document.querySelector('.skarrow-map-field'), { childList: true });
      new MutationObserver(() => {
        log.transforms.push({ at: document.timeline.currentTime, transform: canvas.style.transform });
      }).observe(canvas, { attributes: true, attributeFilter: ['style'] });
      const frame = (now) => {
        log.frames.push(now);
        if (log.frames.length < 600) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      window.seafloorLog = log;
    })()`);
    await drag(-60 * UNIT_PX, 10 * UNIT_PX);
    await page.waitForTimeout(300);
    const log = (await page.evaluate('window.seafloorLog')) as {
      frames: number[];
      pinChanges: number;
      transforms: { at: number; transform: string }[];
    };
    const holds = log.transforms.filter((t) => t.transform !== '');
    // The drag crosses cells many times; a crossing may hold the picture for a frame.
    expect(log.pinChanges).toBeGreaterThan(3);
    expect(holds.length).toBeGreaterThan(0);
    expect(holds.length).toBeLessThanOrEqual(log.pinChanges);
    log.transforms.forEach((t, i) => {
      if (t.transform === '') return;
      // Moved by the camera's step since the last drawing, a few pixels...
      const m = /^translate\((-?[\d.e-]+)px, (-?[\d.e-]+)px\)$/.exec(t.transform);
      expect(m, t.transform).not.toBeNull();
      expect(Math.abs(Number(m![1]))).toBeLessThan(4 * UNIT_PX);
      expect(Math.abs(Number(m![2]))).toBeLessThan(4 * UNIT_PX);
      // ...and drawn afresh in the very next frame.
      const next = log.transforms[i + 1];
      expect(next?.transform).toBe('');
      expect(log.frames.filter((f) => f > t.at && f < next!.at)).toEqual([]);
      expect(next!.at).toBeGreaterThan(t.at);
    });
    expect(pageErrors).toEqual([]);
  }, 60_000);
});
