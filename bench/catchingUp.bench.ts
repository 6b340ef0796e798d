// A new player on a large shared world, in real Chromium against the real nl: the
// player's node far behind the keepers' signed head when "Play" is pressed, then in
// step. How soon the catching-up line shows after Play, and how soon "Found claim"
// opens once the node is in step.
//
//   build/bench/nl/nl_world_bench --grown 200000 --claims 10000 --history 5000 \
//     --hold /tmp/world.json &
//   cd ui && npx tsx ../bench/catchingUp.bench.ts -- --world /tmp/world.json [--behind 10000]
//
// The held world names its keepers file, a keeper's peer address and a newcomer: a node
// folder whose identity was sponsored while the world was young. The newcomer's node dials
// the keeper through a relay here that first passes every block up to `behind` below the
// head, then one block a second (so that the node goes on catching up, never stalled),
// and, once the page shows the node behind, every block again.

import { spawn } from "node:child_process";
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { nlBinary, freePortPair } from "../ui/test/nlNode.ts";
import {
  buildGame,
  launchChromium,
  serve,
} from "../ui/test/browser/chromium.ts";
import { rpcCall, type RpcAuth } from "../ui/src/chain/nodeRpc.ts";
import { printSummary, type Figure } from "./summary.ts";

const arg = (name: string): string | undefined => {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 ? process.argv[at + 1] : undefined;
};
const worldFile = arg("world");
if (worldFile === undefined)
  throw new Error("usage: catchingUp.bench.ts --world FILE [--behind N]");
const BEHIND = Number(arg("behind") ?? 10_000);
const held = JSON.parse(readFileSync(worldFile, "utf8")) as {
  peer: string;
  keepers_file: string;
  approve_delay_ms: number;
  newcomer: { base: string; password: string };
};

/** While held, one block a second: the node keeps catching up and is never stalled. */
const TRICKLE_MS = 1_000;
const STEP_MS = 300_000;
const PROBE_MS = 10;

let genesis = "";
let passFrom = Infinity; // blocks from this height on trickle
let trickling = false;

async function upstream(
  url: string,
  headers: Record<string, string>,
  body?: Buffer,
) {
  const reply = await fetch(`http://${held.peer}${url}`, {
    method: body === undefined ? "GET" : "POST",
    headers,
    ...(body !== undefined ? { body: new Uint8Array(body) } : {}),
    signal: AbortSignal.timeout(10_000),
  });
  return { status: reply.status, body: Buffer.from(await reply.arrayBuffer()) };
}

function startRelay(): Promise<{ server: Server; address: string }> {
  const server = createServer((request, response) => {
    const chunks: Buffer[] = [];
    request.on("data", (chunk: Buffer) => chunks.push(chunk));
    request.on("end", () => {
      const headers: Record<string, string> = {};
      for (const [name, value] of Object.entries(request.headers)) {
        if (
          typeof value === "string" &&
          name !== "host" &&
          name !== "content-length"
        )
          headers[name] = value;
      }
      if (genesis === "" && typeof headers["nautiline-genesis"] === "string")
        genesis = headers["nautiline-genesis"];
      const url = request.url ?? "/";
      const from = /^\/peer\/v1\/blocks\?from=(\d+)/.exec(url);
      void (async () => {
        try {
          if (from !== null && trickling && Number(from[1]) >= passFrom) {
            await new Promise((resolve) => setTimeout(resolve, TRICKLE_MS));
            const answer = await upstream(
              `/peer/v1/blocks?from=${from[1]}`,
              headers,
            );
            const blocks = JSON.parse(answer.body.toString()) as unknown[];
            response
              .writeHead(answer.status)
              .end(JSON.stringify(blocks.slice(0, 1)));
            return;
          }
          const answer = await upstream(
            url,
            headers,
            chunks.length > 0 ? Buffer.concat(chunks) : undefined,
          );
          if (from !== null && Number.isFinite(passFrom)) {
            // Nothing at or above the held height goes through in one answer.
            const blocks = JSON.parse(answer.body.toString()) as Array<{
              height: number;
            }>;
            const kept = blocks.filter((b) => b.height < passFrom);
            response.writeHead(answer.status).end(JSON.stringify(kept));
            return;
          }
          response.writeHead(answer.status).end(answer.body);
        } catch {
          response.writeHead(502).end();
        }
      })();
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({
        server,
        address: `127.0.0.1:${(server.address() as AddressInfo).port}`,
      }),
    ),
  );
}

async function sync(auth: RpcAuth) {
  return (
    await rpcCall<{
      sync: { state: string; height: number; signed_height: number | null };
    }>(auth, "get_info", {})
  ).sync;
}

async function until<T>(
  what: string,
  probe: () => Promise<T | undefined>,
  everyMs = 200,
): Promise<T> {
  const deadline = Date.now() + STEP_MS;
  for (;;) {
    const answer = await probe();
    if (answer !== undefined) return answer;
    if (Date.now() > deadline)
      throw new Error(`${what} did not happen within ${STEP_MS} ms`);
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}

async function main(): Promise<void> {
  const work = mkdtempSync(join(tmpdir(), "skarrow-catching-up-bench-"));
  const relay = await startRelay();
  // A copy of the newcomer's folder: every run starts from the same young chain.
  const base = join(work, "newcomer");
  const dataDir = `${base}-regtest`;
  cpSync(`${held.newcomer.base}-regtest`, dataDir, { recursive: true });
  for (const f of [".rpc_addr", ".cookie", ".lock"])
    rmSync(join(dataDir, f), { force: true });
  const port = await freePortPair();
  const node = spawn(
    nlBinary(),
    [
      "--regtest",
      "node",
      "start",
      "--data-dir",
      base,
      "--listen",
      `127.0.0.1:${port}`,
      "--keepers",
      held.keepers_file,
      "--sponsor-approve-delay-ms",
      String(held.approve_delay_ms),
      "--connect",
      relay.address,
    ],
    {
      env: { ...process.env, NAUTILINE_PASSWORD: held.newcomer.password },
      stdio: "ignore",
    },
  );
  const built = buildGame(join(work, "dist"));
  let browser: Awaited<ReturnType<typeof launchChromium>> | undefined;
  let server: Server | undefined;
  try {
    await until("the newcomer node up", async () =>
      existsSync(join(dataDir, ".cookie")) &&
      existsSync(join(dataDir, ".rpc_addr"))
        ? true
        : undefined,
    );
    const auth: RpcAuth = {
      endpoint: `http://${readFileSync(join(dataDir, ".rpc_addr"), "utf8").trim()}`,
      authHeader: `Basic ${Buffer.from(`__cookie__:${readFileSync(join(dataDir, ".cookie"), "utf8").trim()}`).toString("base64")}`,
    };
    const head = await until(
      "the keepers\u2019 signed head",
      async () => (await sync(auth)).signed_height ?? undefined,
    );
    passFrom = head - BEHIND + 1;
    trickling = true;
    const start = (await sync(auth)).height;
    console.log(
      `newcomer at ${start}, signed head ${head}: blocks pass up to ${passFrom - 1}, then trickle`,
    );
    const caughtAt = Date.now();
    await until("the newcomer reaching the held height", async () =>
      (await sync(auth)).height >= passFrom - 1 ? true : undefined,
    );
    console.log(
      `${passFrom - 1 - start} blocks in ${((Date.now() - caughtAt) / 1000).toFixed(1)} s`,
    );

    await built;
    const served = await serve(join(work, "dist"));
    server = served.server;
    browser = await launchChromium();
    const context = await browser.newContext({
      viewport: { width: 1280, height: 820 },
    });
    // Given as text: a function would be sent with the helpers tsx adds to it.
    await context.addInitScript(
      `
      window.__SKARROW__ = {
        invoke: async (command) => {
          if (command === "get_rpc_config") return ${JSON.stringify({ endpoint: "ENDPOINT", auth: "HEADER" })};
          throw new Error("unknown command " + command);
        },
      };
      // The moment of Play and the first catching-up line, in the page's own clock.
      window.__marks__ = { play: 0, shown: 0 };
      document.addEventListener("click", (event) => {
        const button = event.target && event.target.closest && event.target.closest("button");
        if (button && button.textContent.trim() === "Play") window.__marks__.play = performance.now();
      }, true);
      new MutationObserver(() => {
        const marks = window.__marks__;
        if (marks.play > 0 && marks.shown === 0 && document.querySelector(".catching-up") !== null)
          marks.shown = performance.now();
      }).observe(document, { childList: true, subtree: true });
    `
        .replace('"ENDPOINT"', JSON.stringify(auth.endpoint))
        .replace('"HEADER"', JSON.stringify(auth.authHeader)),
    );
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    await page.goto(`${served.origin}/index.html`);
    const atPlay = await sync(auth);
    await page.getByRole("button", { name: "Play" }).click();
    await page.locator(".catching-up").first().waitFor();
    const marks = await page.evaluate(
      () =>
        (window as unknown as { __marks__: { play: number; shown: number } })
          .__marks__,
    );
    const shownMs = marks.shown - marks.play;
    const line =
      (await page.locator(".catching-up").first().textContent()) ?? "";
    console.log(
      `at Play: ${atPlay.state} ${atPlay.height} of ${atPlay.signed_height}; shown: "${line}"`,
    );

    await page.getByRole("button", { name: "skip the guided start" }).click();
    await page
      .getByRole("textbox", { name: "Name your claim" })
      .fill("Late Light");
    await page.locator(".found-spot", { hasText: "clear ground" }).waitFor();
    const found = page.getByRole("button", { name: "Found claim" });
    const heldWhileBehind = await found.isDisabled();

    // The blocks flow: the node catches up; founding must open soon after it is in step.
    trickling = false;
    passFrom = Infinity;
    const releasedAt = Date.now();
    const enabled = page
      .waitForFunction(
        () => {
          const button = [...document.querySelectorAll("button")].find(
            (b) => b.textContent?.trim() === "Found claim",
          );
          return (
            button !== undefined && !(button as HTMLButtonElement).disabled
          );
        },
        undefined,
        { polling: "raf", timeout: STEP_MS },
      )
      .then(() => Date.now());
    const inStepAt = await until(
      "the newcomer in step",
      async () =>
        (await sync(auth)).state === "in_step" ? Date.now() : undefined,
      PROBE_MS,
    );
    const enabledAt = await enabled;
    const behindAtPlay =
      (atPlay.signed_height ?? atPlay.height) - atPlay.height;

    const figures: Figure[] = [
      {
        figure: `Play to the catching-up line shown (node ${behindAtPlay} blocks behind, "${atPlay.state}")`,
        ours: shownMs,
        unit: "ms",
        digits: 0,
        goal: { on: "ours", bound: "at most", value: 1000 },
      },
      {
        figure: `"Found claim" held while behind (1 = held)`,
        ours: heldWhileBehind ? 1 : 0,
        unit: "",
        digits: 0,
        goal: { on: "ours", bound: "at least", value: 1 },
      },
      {
        figure: `the node's last ${BEHIND} blocks caught up`,
        ours: (inStepAt - releasedAt) / 1000,
        unit: "s",
        digits: 1,
      },
      {
        figure: 'node in step to "Found claim" open',
        ours: enabledAt - inStepAt,
        unit: "ms",
        digits: 0,
        goal: { on: "ours", bound: "at most", value: 1000 },
      },
    ];
    printSummary("A new player on a large world", figures);
    await context.close();
  } finally {
    await browser?.close();
    server?.close();
    relay.server.close();
    node.kill("SIGTERM");
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((error: unknown) => {
  console.error(error);
  process.exitCode = 1;
});
