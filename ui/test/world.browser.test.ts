// Two players in one shared world, each in real Chromium against a node of their own: the
// founder's claim reaches the visitor's node through the keeper, the visitor picks it on the
// map and sends an expedition to it; the founder's node then holds that expedition, and the
// founder's map brings the visitor's lantern in reach.
// Every screen is kept as a picture under build/ui-screens.

import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from 'vitest';
import { startWorldGame, type WorldGame } from './browser/worldGame.ts';
import type { World } from './nlWorld.ts';
import type { RunningNode } from './nlNode.ts';
import { listClaims, loadClaim } from '../src/chain/skarrowNet.ts';
import { chebyshev, targetPrefix, utcDay, type MapClaim } from '../src/engine/skarrowEngine.ts';

const SCREENS = fileURLToPath(new URL('../../build/ui-screens', import.meta.url));
/** Longest wait for one step; the founder's map is polled every 30 s. */
const STEP_MS = 45_000;

let game: WorldGame | undefined;
let origin: string;
let browser: Browser;
let world: World;

beforeAll(async () => {
  game = await startWorldGame('world-game', { players: 2, approveDelayMs: 500 });
  ({ world, origin, browser } = game);
}, 120_000);

afterAll(async () => {
  await game?.stop();
});

/** One player's page, pointed at its own node through the desktop shell's command bridge. */
async function openPlayer(
  name: string,
  node: RunningNode,
  options: { width: number; reducedMotion: boolean },
): Promise<{ page: Page; shoot: (step: string) => Promise<void> }> {
  rmSync(join(SCREENS, name), { recursive: true, force: true });
  mkdirSync(join(SCREENS, name), { recursive: true });
  const context = await browser.newContext({
    viewport: { width: options.width, height: 820 },
    reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference',
  });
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
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  await page.goto(`${origin}/index.html`);
  return {
    page,
    shoot: async (step) => {
      await page.screenshot({ path: join(SCREENS, name, `${step}.png`), fullPage: true });
    },
  };
}

/** From "Play" to the founding screen with the descent skipped and the suggested spot kept. */
async function foundOnSuggestedSpot(page: Page, claimName: string): Promise<void> {
  await page.getByRole('button', { name: 'Play' }).click();
  await page.locator('.tut-float.open .tut-card', { hasText: 'This ground is open.' }).waitFor();
  await page.getByRole('button', { name: 'skip the guided start' }).click();
  await expect(page.locator('.found-spot').textContent()).resolves.toMatch(/ — clear ground$/);
  await page.getByRole('textbox', { name: 'Name your claim' }).fill(claimName);
}

/** The first answer of `probe` that is not undefined, asked every 200 ms for at most STEP_MS. */
async function eventually<T>(what: string, probe: () => Promise<T | undefined>): Promise<T> {
  const deadline = Date.now() + STEP_MS;
  for (;;) {
    const answer = await probe();
    if (answer !== undefined) return answer;
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${STEP_MS} ms`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

function acceptedClaim(node: RunningNode, claimName: string): Promise<MapClaim> {
  return eventually(`${claimName} reaching ${node.auth.endpoint}`, async () =>
    (await listClaims(node.auth)).find((c) => c.accepted && c.header.name === claimName),
  );
}

/** Once the floating card slot has closed. */
async function settled(page: Page): Promise<void> {
  await page.waitForFunction(() => document.querySelector('.tut-float.open') === null);
  await page.waitForTimeout(400);
}

function neighbourCard(page: Page) {
  return page.locator('.tut-float.open .tut-card', { hasText: 'A neighbor in reach.' });
}

describe('two players on two nodes of one world', () => {
  it("carries the founder's claim to the visitor's map, and the visitor's expedition to the founder", async () => {
    onTestFailed(() => console.error(world.output()));
    const [founderNode, visitorNode] = world.players as [RunningNode, RunningNode];

    // The founder opens an empty world and founds on the spot the game suggests.
    const founder = await openPlayer('world-founder', founderNode, { width: 1280, reducedMotion: false });
    await foundOnSuggestedSpot(founder.page, 'Lanternfall');
    await founder.shoot('01-founding');
    await founder.page.getByRole('button', { name: 'Found claim' }).click();
    await founder.page.locator('.lantern-panel').waitFor();
    const lanternCoach = founder.page.locator('.tut-float.open .tut-card', { hasText: 'Your lantern burns' });
    await lanternCoach.getByRole('button', { name: 'Got it' }).click();
    await settled(founder.page);
    await founder.shoot('02-homestead');

    // The claim travels founder's node → keeper → visitor's node; the visitor starts after it.
    const lanternfall = await acceptedClaim(visitorNode, 'Lanternfall');
    const visitor = await openPlayer('world-visitor', visitorNode, { width: 900, reducedMotion: true });
    await foundOnSuggestedSpot(visitor.page, 'Saltmarrow');
    await visitor.page
      .locator(`.skarrow-map.founding .claim-pin[data-claim-id="${lanternfall.claimId}"]`)
      .waitFor();
    await visitor.shoot('01-founding');
    await visitor.page.getByRole('button', { name: 'Found claim' }).click();
    await visitor.page.locator('.lantern-panel').waitFor();
    const saltmarrow = await acceptedClaim(visitorNode, 'Saltmarrow');
    const dist = chebyshev(
      lanternfall.header.x,
      lanternfall.header.y,
      saltmarrow.header.x,
      saltmarrow.header.y,
    );

    // The visitor declines the guided invitation, looks at their own claim, then picks the
    // founder's lantern by hand.
    await neighbourCard(visitor.page).waitFor();
    await visitor.page.locator('.lantern-panel', { hasText: '1 neighbors in reach' }).waitFor();
    await visitor.shoot('02-neighbour');
    await neighbourCard(visitor.page).getByRole('button', { name: 'not now' }).click();
    await visitor.page.locator('.claim-pin.own').click();
    await visitor.page.locator('.selected-panel', { hasText: 'you already hold this ground' }).waitFor();
    await visitor.page.locator(`.claim-pin[data-claim-id="${lanternfall.claimId}"]`).click();
    const aimed = visitor.page.locator('.selected-panel', { hasText: `${dist} units away` });
    await expect(aimed.locator('.hs-selected-name').textContent()).resolves.toBe('Lanternfall');
    await expect(aimed.locator('code').textContent()).resolves.toBe(`${lanternfall.owner.slice(0, 12)}…`);
    await visitor.shoot('03-selected');
    await aimed.getByRole('button', { name: /Send expedition/ }).click();
    await visitor.page.locator('.selected-panel', { hasText: 'visited today — return tomorrow' }).waitFor();
    await visitor.shoot('04-expedition');

    // The expedition is a move on the visitor's own claim: the founder's node gets it in that
    // claim's replies, and folds it as accepted, naming the founder's claim.
    const seen = await eventually("the expedition reaching the founder's node", async () => {
      const { state } = await loadClaim(founderNode.auth, saltmarrow.claimId);
      return state.moves.some((m) => m.op === 'expedition') ? state : undefined;
    });
    expect(seen.moves.filter((m) => m.op === 'expedition').map((m) => m.outcome)).toEqual(['ok']);
    expect(seen.expeditionDays[targetPrefix(lanternfall.claimId)]).toBe(utcDay(Date.now()));

    // The founder's next map poll brings the visitor's lantern in reach, and the game invites
    // the founder to visit back: the visitor's claim is selected, its owner shown.
    await founder.page.locator(`.claim-pin[data-claim-id="${saltmarrow.claimId}"]`).waitFor();
    await founder.page.locator('.lantern-panel', { hasText: '1 neighbors in reach' }).waitFor();
    await neighbourCard(founder.page).waitFor();
    await founder.shoot('03-neighbour');
    await neighbourCard(founder.page).getByRole('button', { name: 'not now' }).click();
    const visited = founder.page.locator('.selected-panel', { hasText: `${dist} units away` });
    await expect(visited.locator('.hs-selected-name').textContent()).resolves.toBe('Saltmarrow');
    await expect(visited.locator('code').textContent()).resolves.toBe(`${saltmarrow.owner.slice(0, 12)}…`);
    await founder.page.locator('.glow-board', { hasText: 'Saltmarrow' }).waitFor();
    await settled(founder.page);
    await founder.shoot('04-visitor');
  }, 150_000);
});
