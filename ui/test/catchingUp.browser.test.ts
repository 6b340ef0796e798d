// A new player whose node is still catching up with a shared world, in real
// Chromium: the node hears the keeper's signed head through a peer that holds
// the blocks back, so the founding screen shows how far it has come and holds
// "Found claim"; once the blocks flow the node is in step and the player founds.

import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from 'vitest';
import { startWorldGame, type WorldGame } from './browser/worldGame.ts';
import type { World } from './nlWorld.ts';
import { nodeIdentity, rpcCall } from '../src/chain/nodeRpc.ts';
import { ensureSkarrowSponsored, foundClaim } from '../src/chain/skarrowNet.ts';
import { listClaims } from '../src/chain/worldReading.ts';

const STEP_MS = 45_000;
const SCREENS = fileURLToPath(new URL('../../build/ui-screens/catching-up', import.meta.url));

let game: WorldGame | undefined;
let origin: string;
let browser: Browser;
let world: World;
let relay: Server;
let holdBlocks = false;

/** A peer in between: hellos and items pass to the keeper; blocks only when not held. */
function startRelay(keeperPeer: string): Promise<string> {
  relay = createServer((request, response) => {
    const chunks: Buffer[] = [];
    request.on('data', (chunk: Buffer) => chunks.push(chunk));
    request.on('end', () => {
      if (holdBlocks && request.url?.startsWith('/peer/v1/blocks')) {
        response.writeHead(503).end();
        return;
      }
      const headers: Record<string, string> = {};
      for (const [name, value] of Object.entries(request.headers)) {
        if (typeof value === 'string' && name !== 'host' && name !== 'content-length') headers[name] = value;
      }
      fetch(`http://${keeperPeer}${request.url ?? '/'}`, {
        method: request.method ?? 'GET',
        headers,
        ...(chunks.length > 0 ? { body: Buffer.concat(chunks) } : {}),
        signal: AbortSignal.timeout(5_000),
      }).then(
        async (reply) => response.writeHead(reply.status).end(Buffer.from(await reply.arrayBuffer())),
        () => response.writeHead(502).end(),
      );
    });
  });
  return new Promise((resolve) =>
    relay.listen(0, '127.0.0.1', () => resolve(`127.0.0.1:${(relay.address() as AddressInfo).port}`)),
  );
}

beforeAll(async () => {
  game = await startWorldGame('catching-up', { players: 1, approveDelayMs: 500 });
  ({ world, origin, browser } = game);
}, 120_000);

afterAll(async () => {
  relay?.close();
  await game?.stop();
});

async function sync(auth: Parameters<typeof rpcCall>[0]) {
  return (
    await rpcCall<{ sync: { state: string; height: number; signed_height: number | null } }>(
      auth,
      'get_info',
      {},
    )
  ).sync;
}

async function eventually<T>(what: string, probe: () => Promise<T | undefined>): Promise<T> {
  const deadline = Date.now() + STEP_MS;
  for (;;) {
    const answer = await probe();
    if (answer !== undefined) return answer;
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${STEP_MS} ms`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

describe('a player whose node is catching up', () => {
  it('sees the count of blocks and founds only once the node is in step', async () => {
    onTestFailed(() => console.error(world.output()));
    const newcomer = await world.addPlayer(await startRelay(world.keeperPeer));
    const identity = await nodeIdentity(newcomer.auth);
    await ensureSkarrowSponsored(newcomer.auth, identity);

    // The world moves on while the newcomer's node gets no blocks.
    holdBlocks = true;
    const founder = world.players[0]!;
    const founderIdentity = await nodeIdentity(founder.auth);
    await ensureSkarrowSponsored(founder.auth, founderIdentity);
    await foundClaim(founder.auth, founderIdentity, 'Old Vent', 2, 2);
    const head = (await rpcCall<{ height: number }>(founder.auth, 'get_info', {})).height;
    const behind = await eventually('the newcomer hearing of the signed head', async () => {
      const s = await sync(newcomer.auth);
      return s.state === 'catching_up' && s.signed_height === head && s.height < head ? s : undefined;
    });

    const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
    await context.addInitScript(
      ({ endpoint, auth }) => {
        (window as unknown as { __SKARROW__: unknown }).__SKARROW__ = {
          invoke: async (command: string) => {
            if (command === 'get_rpc_config') return { endpoint, auth };
            throw new Error(`unknown command ${command}`);
          },
        };
      },
      { endpoint: newcomer.auth.endpoint, auth: newcomer.auth.authHeader },
    );
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    await page.goto(`${origin}/index.html`);
    await page.getByRole('button', { name: 'Play' }).click();
    await page.getByRole('button', { name: 'skip the guided start' }).click();
    const waiting = page.locator('.founding-panel .catching-up');
    await expect(waiting.textContent()).resolves.toContain(
      `${behind.height} of ${behind.signed_height} blocks`,
    );
    await page.getByRole('textbox', { name: 'Name your claim' }).fill('Late Light');
    await page.locator('.found-spot', { hasText: 'clear ground' }).waitFor();
    const found = page.getByRole('button', { name: 'Found claim' });
    expect(await found.isDisabled()).toBe(true);
    await page.screenshot({ path: join(SCREENS, '01-founding-held.png'), fullPage: true });

    // Blocks flow again: the node catches up, the count goes, and founding opens.
    holdBlocks = false;
    await waiting.waitFor({ state: 'detached' });
    expect((await sync(newcomer.auth)).state).toBe('in_step');
    await page.waitForFunction(
      () => !(document.querySelector('.founding-panel .btn.primary') as HTMLButtonElement).disabled,
    );
    await found.click();
    await eventually('the newcomer claim on the map', async () =>
      (await listClaims(newcomer.auth)).find((c) => c.accepted && c.header.name === 'Late Light'),
    );
    await context.close();
  }, 150_000);
});
