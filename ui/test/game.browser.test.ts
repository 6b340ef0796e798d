// A new player's first minutes in real Chromium against a real node on a
// populated local chain: "Play", kindling, bloom, the neighbours' lights, clear
// ground, founding, the homestead, a kelp farm and a visit to a neighbour's
// panel. Every screen is kept as a picture under build/ui-screens and scanned
// for accessibility faults.

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Server } from 'node:http';
import axe from 'axe-core';
import { chromium, type Browser, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { CHROMIUM, CHROMIUM_ARGS, buildGame, serve } from './browser/chromium.ts';
import { startNode, type RunningNode } from './nlNode.ts';
import { listClaims } from '../src/lib/skarrowNet.ts';
import { chebyshev } from '../src/lib/skarrowEngine.ts';

const SCREENS = fileURLToPath(new URL('../../build/ui-screens', import.meta.url));
const LONG = 90_000;

let work: string;
let server: Server;
let origin: string;
let browser: Browser;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'skarrow-game-'));
  await buildGame(join(work, 'dist'));
  ({ server, origin } = await serve(join(work, 'dist')));
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}, 120_000);

afterAll(async () => {
  await browser?.close();
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

interface Variant {
  name: string;
  width: number;
  reducedMotion: boolean;
}

const VARIANTS: Variant[] = [
  { name: 'wide', width: 1280, reducedMotion: false },
  { name: 'narrow', width: 900, reducedMotion: false },
  { name: 'reduced-motion', width: 1280, reducedMotion: true },
];

/** Serious and critical accessibility faults on the page as it stands. */
async function accessibilityFaults(page: Page): Promise<string[]> {
  await page.evaluate(axe.source);
  return page.evaluate(async () => {
    const result = await (window as unknown as { axe: typeof axe }).axe.run(document, {
      resultTypes: ['violations'],
    });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
}

describe.each(VARIANTS)('a new player in Chromium ($name)', (variant) => {
  let node: RunningNode;
  let page: Page;
  const faults: Record<string, string[]> = {};
  const dir = join(SCREENS, variant.name);

  const shoot = async (step: string) => {
    await page.screenshot({ path: join(dir, `${step}.png`), fullPage: true });
    faults[step] = await accessibilityFaults(page);
  };

  beforeAll(async () => {
    mkdirSync(dir, { recursive: true });
    node = await startNode({ approveDelayMs: 2_500, populateClaims: 8 });
    const context = await browser.newContext({
      viewport: { width: variant.width, height: 820 },
      reducedMotion: variant.reducedMotion ? 'reduce' : 'no-preference',
    });
    // The desktop shell's command bridge, answering with this node's address and cookie.
    await context.addInitScript(
      ({ endpoint, auth }) => {
        (window as unknown as { __SKARROW__: unknown }).__SKARROW__ = {
          invoke: async (command: string) => {
            if (command === 'get_rpc_config') return { endpoint, auth };
            throw new Error(`unknown command ${command}`);
          },
        };
      },
      { endpoint: node.auth.endpoint, auth: node.auth.authHeader },
    );
    page = await context.newPage();
    page.setDefaultTimeout(LONG);
    await page.goto(`${origin}/index.html`);
  }, 60_000);

  afterAll(async () => {
    await page?.context().close();
    await node?.stop();
  });

  it('plays from the landing screen to a kelp farm and a neighbour', async () => {
    await expect(page.title()).resolves.toBe('The Skarrow · Nautiline');
    await page.getByRole('button', { name: 'Play' }).waitFor();
    await shoot('01-landing');
    await page.getByRole('button', { name: 'Play' }).click();

    // Kindling: the trail reaches its last step while the approval is pending.
    await page.locator('.kindle-step.active', { hasText: 'first light' }).waitFor();
    await shoot('02-kindling');
    if (!variant.reducedMotion) {
      await page.locator('.bloom-line').waitFor();
      await page.screenshot({ path: join(dir, '03-bloom.png') });
    }

    // Founding: the neighbours' lights, then a spot of clear ground.
    await page.locator('.founding-panel').waitFor();
    await page.locator('.claim-pin').first().waitFor();
    const claims = (await listClaims(node.auth)).filter((c) => c.accepted);
    expect(claims.length).toBe(8);
    await shoot('04-founding');
    await page.getByRole('textbox', { name: 'Name your claim' }).fill('  Lanternfall  ');
    const map = (await page.locator('.skarrow-map').boundingBox())!;
    const probe = { x: map.x + map.width / 2 + 5, y: map.y + map.height / 2 - 40 };
    await page.mouse.click(probe.x, probe.y);
    const spotText = (await page.locator('.found-spot').textContent()) ?? '';
    const [, px, py] = /^\((-?\d+), (-?\d+)\)/.exec(spotText)!.map(Number);
    const spot = clearSpot(claims, px!, py!);
    await page.mouse.click(probe.x + 24 * (spot.x - px!), probe.y + 24 * (spot.y - py!));
    await expect(page.locator('.found-spot').textContent()).resolves.toBe(
      `(${spot.x}, ${spot.y}) — clear ground`,
    );
    await shoot('05-founding-spot');
    await page.getByRole('button', { name: 'Found claim' }).click();

    // The homestead: the new claim is the player's, its first heartbeat goes out by itself.
    await page.locator('.lantern-panel').waitFor();
    await shoot('06-main');
    const farm = page.getByRole('button', { name: /Kelp farm/ });
    await page.waitForFunction(() => {
      const card = [...document.querySelectorAll('button')].find((b) => b.textContent?.includes('Kelp farm'));
      return card !== undefined && !card.disabled;
    });
    await farm.click();
    await page.locator('.move-float.open').waitFor();
    await shoot('07-building');
    await page.locator('.structures', { hasText: 'Kelp farm' }).waitFor();
    await page.waitForFunction(() => document.querySelector('.move-float.open') === null);
    await shoot('08-farm');

    // A neighbour's panel.
    await page.locator('.claim-pin:not(.own)').first().click();
    await page.locator('.selected-panel').waitFor();
    await page.locator('.selected-panel', { hasText: 'owner' }).waitFor();
    await shoot('09-selected');
    await expect(page.getByRole('button', { name: /Send expedition/ }).isVisible()).resolves.toBe(true);

    expect(faults).toEqual(Object.fromEntries(Object.keys(faults).map((step) => [step, []])));
  }, 300_000);
});

/** The clear spot nearest the probed one, kept three units from every claim so no label covers it. */
function clearSpot(claims: { header: { x: number; y: number } }[], x0: number, y0: number) {
  for (let ring = 0; ring < 12; ring += 1) {
    for (let dx = -ring; dx <= ring; dx += 1) {
      for (let dy = -ring; dy <= ring; dy += 1) {
        if (Math.max(Math.abs(dx), Math.abs(dy)) !== ring) continue;
        const x = x0 + dx;
        const y = y0 + dy;
        if (claims.every((c) => chebyshev(c.header.x, c.header.y, x, y) >= 3)) return { x, y };
      }
    }
  }
  throw new Error('no clear ground near the probe');
}
