// A new player's first minutes in real Chromium against a real node on a
// populated local chain: "Play", kindling, bloom, the neighbours' lights, then
// either the guided descent from founding to a first farm and a first
// expedition, or (skipped) clear ground picked by hand, a farm and a visit to a
// neighbour's panel. Every screen is kept as a picture under build/ui-screens
// and scanned for accessibility faults.

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Server } from 'node:http';
import axe from 'axe-core';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildGame, launchChromium, serve } from './browser/chromium.ts';
import { startNode, type RunningNode } from './nlNode.ts';
import { listClaims } from '../src/chain/skarrowNet.ts';
import { chebyshev } from '../src/engine/skarrowEngine.ts';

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
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

/** Serious and critical accessibility faults on the page once it has come to rest. */
async function accessibilityFaults(page: Page): Promise<string[]> {
  await transitionsEnded(page);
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

/**
 * What still moves on the page: every running style animation and transition (with
 * `endingOnly`, only those that will end, not the endless ones), as "name on
 * element-classes". Scripted camera moves do not show here; they are instant under
 * reduced motion by the map's own tests.
 */
async function runningMotion(page: Page, { endingOnly = false } = {}): Promise<string[]> {
  return page.evaluate(
    (ending) =>
      document
        .getAnimations()
        .filter((a) => a.playState === 'running')
        .filter((a) => !ending || a.effect?.getComputedTiming().endTime !== Infinity)
        .map((a) => {
          const target = (a.effect as KeyframeEffect | null)?.target ?? null;
          const where =
            target === null ? '?' : `${target.tagName.toLowerCase()}.${[...target.classList].join('.')}`;
          const what =
            a instanceof CSSAnimation
              ? a.animationName
              : a instanceof CSSTransition
                ? `transition of ${a.transitionProperty}`
                : 'scripted';
          return `${what} on ${where}`;
        }),
    endingOnly,
  );
}

/** How long the page may take to finish its transitions and finite animations. */
const SETTLE_MS = 5_000;

/**
 * Waits until every transition and finite animation has ended, so that what is measured is
 * what stays on screen: a card still fading in or out shows a fraction of its contrast.
 */
async function transitionsEnded(page: Page): Promise<void> {
  const deadline = Date.now() + SETTLE_MS;
  let moving = await runningMotion(page, { endingOnly: true });
  while (moving.length > 0 && Date.now() < deadline) {
    await page.waitForTimeout(50);
    moving = await runningMotion(page, { endingOnly: true });
  }
  if (moving.length > 0) throw new Error(`still moving after ${SETTLE_MS} ms: ${moving.join(', ')}`);
}

/** Whether the map's seafloor canvas (water, motes, glows) draws anything new within 400 ms. */
async function seafloorMoves(page: Page): Promise<boolean> {
  const picture = () =>
    page.evaluate(() =>
      [...document.querySelectorAll<HTMLCanvasElement>('canvas.map-seafloor')]
        .map((c) => c.toDataURL())
        .join(),
    );
  const before = await picture();
  await page.waitForTimeout(400);
  return (await picture()) !== before;
}

/**
 * Under reduced motion only these may still move: the floats' slide between shown and
 * hidden, the banners' and the notice's entrance, a hint fading in, the range ring's fade,
 * the candidate ring's colour, and bars and meter segments easing to a new value.
 */
const KEPT_UNDER_REDUCED_MOTION = [
  /^transition of (opacity|translate|transform) on \w+\.(tut-float|move-float)\b/,
  /^toast-in(-centred)? on /,
  /^hs-fade-in on /,
  /^transition of opacity on \w+\.range-ring\b/,
  /^transition of (border-color|background-color|color) on \w+\.found-candidate-ring\b/,
  /^transition of (width|background-color|border-color|box-shadow) on div\.(hs-bar-fill|hs-seg)\b/,
];

/** One player in a fresh browser context against a fresh populated node. */
class Player {
  page!: Page;
  node!: RunningNode;
  readonly faults: Record<string, string[]> = {};
  /** Under reduced motion: what still moved at each step that the Parts do not keep. */
  readonly motion: Record<string, string[]> = {};

  constructor(
    readonly name: string,
    private readonly options: { width: number; reducedMotion: boolean },
  ) {}

  async open(): Promise<void> {
    rmSync(join(SCREENS, this.name), { recursive: true, force: true });
    mkdirSync(join(SCREENS, this.name), { recursive: true });
    this.node = await startNode({ approveDelayMs: 2_500, populateClaims: 8 });
    const context = await browser.newContext({
      viewport: { width: this.options.width, height: 820 },
      reducedMotion: this.options.reducedMotion ? 'reduce' : 'no-preference',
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
      { endpoint: this.node.auth.endpoint, auth: this.node.auth.authHeader },
    );
    this.page = await context.newPage();
    this.page.setDefaultTimeout(LONG);
    await this.page.goto(`${origin}/index.html`);
  }

  async close(): Promise<void> {
    await this.page?.context().close();
    await this.node?.stop();
  }

  async shoot(step: string): Promise<void> {
    if (this.options.reducedMotion) {
      this.motion[step] = (await runningMotion(this.page)).filter(
        (m) => !KEPT_UNDER_REDUCED_MOTION.some((kept) => kept.test(m)),
      );
      if (await seafloorMoves(this.page)) this.motion[step].push('drawing on canvas.map-seafloor');
    }
    await this.page.screenshot({ path: join(SCREENS, this.name, `${step}.png`), fullPage: true });
    this.faults[step] = await accessibilityFaults(this.page);
  }

  /** The card in the floating slot, once it reads `text`. */
  card(text: string) {
    return this.page.locator('.tut-float.open .tut-card', { hasText: text });
  }

  async gotIt(text: string): Promise<void> {
    const button = this.card(text).getByRole('button', { name: 'Got it' });
    await this.page.waitForFunction(
      (line) =>
        [...document.querySelectorAll('.tut-float.open .tut-card')].some(
          (card) => card.textContent?.includes(line) && card.querySelector('button:not([disabled])') !== null,
        ),
      text,
    );
    await button.click();
  }

  /** From the landing screen through kindling and the bloom to the founding screen. */
  async arrive(): Promise<void> {
    await expect(this.page.title()).resolves.toBe('The Skarrow · Nautiline');
    await this.page.getByRole('button', { name: 'Play' }).waitFor();
    await this.shoot('01-landing');
    // The fine print sits 4 px below "Play".
    const play = (await this.page.getByRole('button', { name: 'Play' }).boundingBox())!;
    const fine = (await this.page.locator('.landing-fine').boundingBox())!;
    expect(fine.y - (play.y + play.height)).toBeCloseTo(4, 0);
    await this.page.getByRole('button', { name: 'Play' }).click();
    await this.page.locator('.kindle-step.active', { hasText: 'first light' }).waitFor();
    await this.shoot('02-kindling');
    if (!this.options.reducedMotion) {
      await this.page.locator('.bloom-line').waitFor();
      await this.page.screenshot({ path: join(SCREENS, this.name, '03-bloom.png') });
    }
    await this.page.locator('.skarrow-map.founding .claim-pin').first().waitFor();
  }

  expectNoFaults(): void {
    expect(this.faults).toEqual(Object.fromEntries(Object.keys(this.faults).map((step) => [step, []])));
  }

  expectStillness(): void {
    expect(this.motion).toEqual(Object.fromEntries(Object.keys(this.motion).map((step) => [step, []])));
  }
}

const BEAT = {
  1: 'This ground is open.',
  2: 'A light blooms in the lightless deep.',
  3: 'Your lantern pulses on its own',
  4: 'The abyss. Other lanterns burn out there.',
  5: 'Build a kelp farm — 5 of your 10 salvage.',
  6: "That's the game",
  7: 'A neighbor in reach.',
};

describe('a new player walks the guided descent (1280 px)', () => {
  const player = new Player('descent', { width: 1280, reducedMotion: false });
  beforeAll(() => player.open(), 60_000);
  afterAll(() => player.close());

  it('founds on the suggested spot, builds a first farm and sends a first expedition', async () => {
    const { page } = player;
    await player.arrive();
    await player.card(BEAT[1]).waitFor();
    await expect(page.locator('.found-spot').textContent()).resolves.toMatch(
      /^\(-?\d+, -?\d+\) — clear ground$/,
    );
    await expect(page.evaluate(() => document.activeElement?.className)).resolves.toBe('name-input');
    await page.waitForTimeout(700);
    await player.shoot('04-beat1');
    await page.keyboard.type('Lanternfall');
    await page.getByRole('button', { name: 'Found claim' }).click();
    await player.card(BEAT[2]).waitFor();
    await expect(page.locator('.founding-panel').count()).resolves.toBe(0);
    await player.shoot('05-beat2');

    await player.card(BEAT[3]).waitFor();
    await page.locator('.lantern-panel').waitFor();
    await expect(page.locator('.build-palette').count()).resolves.toBe(0);
    await player.gotIt(BEAT[3]);
    await player.card(BEAT[4]).waitFor();
    await player.shoot('06-beat4');
    await player.gotIt(BEAT[4]);

    await player.card(BEAT[5]).waitFor();
    await player.shoot('07-beat5');
    await page.getByRole('button', { name: /Kelp farm/ }).click();
    await player.card(BEAT[6]).waitFor();
    await page.locator('.structures', { hasText: 'Kelp farm' }).waitFor();
    // The rail's panels fade in one after another; the picture and the contrast scan wait for the last.
    await page.waitForTimeout(900);
    await player.shoot('08-beat6');
    await player.gotIt(BEAT[6]);

    await player.card(BEAT[7]).waitFor();
    await page.locator('.selected-panel', { hasText: 'owner' }).waitFor();
    await page.waitForTimeout(900);
    await player.shoot('09-beat7');
    await page.getByRole('button', { name: /Send expedition/ }).click();
    await page.waitForFunction(() => document.querySelector('.tut-float.open') === null);
    await page.locator('.selected-panel', { hasText: 'visited today — return tomorrow' }).waitFor();
    await player.shoot('10-expedition');
    await expect(page.evaluate(() => localStorage.getItem('skarrow-descent'))).resolves.toBe('6');
    player.expectNoFaults();
  }, 300_000);
});

describe('a player who skips the descent (900 px)', () => {
  const player = new Player('skipped-narrow', { width: 900, reducedMotion: false });
  beforeAll(() => player.open(), 60_000);
  afterAll(() => player.close());

  it('picks clear ground by hand, builds a farm, visits a neighbour, and is never guided again', async () => {
    const { page } = player;
    await player.arrive();
    await player.card(BEAT[1]).waitFor();
    await page.getByRole('button', { name: 'skip the guided start' }).click();
    await player.card('Founding a homestead').waitFor();
    await player.shoot('04-founding-coach');

    const claims = (await listClaims(player.node.auth)).filter((c) => c.accepted);
    expect(claims.length).toBe(8);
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
    await player.card('Founding a homestead').getByRole('button', { name: 'Got it' }).click();
    await player.shoot('05-founding-spot');
    await page.evaluate(() => {
      (window as { foundingShell?: Element | null }).foundingShell = document.querySelector('.shell');
    });
    await page.getByRole('button', { name: 'Found claim' }).click();

    await page.locator('.lantern-panel').waitFor();
    // The main screen keeps the founding screen's frame (header, banners, floating cards); only
    // the map and the side panel change.
    await expect(
      page.evaluate(() => {
        const before = (window as { foundingShell?: Element | null }).foundingShell;
        return before != null && before === document.querySelector('.shell');
      }),
    ).resolves.toBe(true);
    // Each screen marks its first drawing once, for the start-up benchmarks.
    await page.waitForFunction(() => performance.getEntriesByName('skarrow:main-drawn').length > 0);
    await expect(
      page.evaluate(() =>
        ['skarrow:landing-drawn', 'skarrow:main-drawn'].map((n) => performance.getEntriesByName(n).length),
      ),
    ).resolves.toEqual([1, 1]);
    // The first expedition is offered once; declined, the lantern's coach card has the slot.
    await player.card(BEAT[7]).waitFor();
    await player.shoot('06-beat7');
    await player.card(BEAT[7]).getByRole('button', { name: 'not now' }).click();
    await player.card('Your lantern burns').waitFor();
    await player.shoot('06-main');
    await player.card('Your lantern burns').getByRole('button', { name: 'Got it' }).click();
    await page.waitForFunction(() => {
      const card = [...document.querySelectorAll('button')].find((b) => b.textContent?.includes('Kelp farm'));
      return card !== undefined && !card.disabled;
    });
    await page.getByRole('button', { name: /Kelp farm/ }).click();
    await page.locator('.move-float.open').waitFor();
    await player.shoot('07-building');
    await page.locator('.structures', { hasText: 'Kelp farm' }).waitFor();
    await page.waitForFunction(() => document.querySelector('.move-float.open') === null);
    await player.shoot('08-farm');

    await page.locator('.claim-pin:not(.own):not(.selected)').first().click();
    await page.locator('.selected-panel', { hasText: 'owner' }).waitFor();
    await player.shoot('09-selected');

    await page.reload();
    await page.getByRole('button', { name: 'Play' }).click();
    await page.locator('.lantern-panel').waitFor();
    await page.waitForTimeout(1_000);
    await expect(page.locator('.tut-card', { hasText: 'The guided descent' }).count()).resolves.toBe(0);
    await expect(page.getByRole('button', { name: 'skip the guided start' }).count()).resolves.toBe(0);
    player.expectNoFaults();
  }, 300_000);
});

describe('a player with reduced motion (1280 px)', () => {
  const player = new Player('reduced-motion', { width: 1280, reducedMotion: true });
  beforeAll(() => player.open(), 60_000);
  afterAll(() => player.close());

  it('sees every camera move cut at once, and resumes the descent where it stood', async () => {
    const { page } = player;
    await player.arrive();
    await player.card(BEAT[1]).waitFor();
    // The beat's camera move lands at once: the field already stands at zoom 1.6.
    await expect(
      page.evaluate(() => getComputedStyle(document.querySelector('.skarrow-map-field')!).transform),
    ).resolves.toMatch(/^matrix\(1\.6, 0, 0, 1\.6,/);
    await player.shoot('04-beat1');
    await page.getByRole('textbox', { name: 'Name your claim' }).fill('Stillwater');
    await page.getByRole('button', { name: 'Found claim' }).click();
    await player.card(BEAT[3]).waitFor();
    await player.shoot('05-beat3');
    await page.getByRole('button', { name: '? how to play' }).click();
    await page.getByRole('dialog').waitFor();
    await player.shoot('06-help');
    await page.getByRole('button', { name: 'Back to the skarrow' }).click();

    await page.reload();
    await page.getByRole('button', { name: 'Play' }).click();
    await player.card(BEAT[3]).waitFor();
    await expect(page.evaluate(() => localStorage.getItem('skarrow-descent'))).resolves.toBe('2');
    player.expectNoFaults();
    // Nothing drifts, breathes or pulses on any screen walked above.
    player.expectStillness();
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
