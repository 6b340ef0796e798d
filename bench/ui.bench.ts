// Interface benchmarks, in Debian's Chromium:
//   - the shipped bundle's size (JavaScript and CSS gzipped; WebAssembly apart), goal ≤ 150 KB;
//   - the longest main-thread task while a mainnet action is mined on the worker, goal none over 50 ms;
//   - frame times of the map with 500 claims during a scripted drag, goal 95th percentile ≤ 20 ms.
//
//   cd ui && npm run bench:ui

import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { gzipSync } from "node:zlib";
import {
  buildGame,
  buildPage,
  launchChromium,
  openHarness,
  serve,
} from "../ui/test/browser/chromium.ts";
import { ActionType } from "../ui/client/actionPow.ts";

const BUNDLE_GOAL_KB = 150;
const LONG_TASK_GOAL_MS = 50;
const FRAME_P95_GOAL_MS = 20;

function files(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory()
      ? files(join(dir, entry.name))
      : [join(dir, entry.name)],
  );
}

async function bundleSize(work: string): Promise<void> {
  const dist = join(work, "game");
  await buildGame(dist);
  let code = 0;
  let wasm = 0;
  for (const file of files(dist)) {
    const ext = extname(file);
    if (ext === ".js" || ext === ".css")
      code += gzipSync(readFileSync(file)).length;
    if (ext === ".wasm") wasm += gzipSync(readFileSync(file)).length;
  }
  const kb = code / 1024;
  console.log(
    `bundle: JavaScript + CSS ${kb.toFixed(1)} KB gzipped (goal ≤ ${BUNDLE_GOAL_KB}: ${kb <= BUNDLE_GOAL_KB ? "met" : "MISSED"}); WebAssembly ${(wasm / 1024).toFixed(1)} KB gzipped`,
  );
}

async function longTasksWhileMining(): Promise<void> {
  const harness = await openHarness();
  try {
    const page = harness.page;
    await page.evaluate(() => {
      const seen: number[] = [];
      (window as unknown as { longTasks: number[] }).longTasks = seen;
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) seen.push(entry.duration);
      }).observe({ type: "longtask", buffered: true });
    });
    const start = Date.now();
    const challenge = {
      actionType: ActionType.Reply,
      contentHash: "11".repeat(32),
      authorId: "22".repeat(32),
      timestamp: Math.floor(Date.now() / 1000),
      difficulty: 8,
      nonceSpace: "0102030405060708",
    };
    await page.evaluate(
      `harness.mine(${JSON.stringify(challenge)}, 'mainnet')`,
    );
    const seconds = (Date.now() - start) / 1000;
    const tasks = await page.evaluate(
      () => (window as unknown as { longTasks: number[] }).longTasks,
    );
    const longest = tasks.length === 0 ? 0 : Math.max(...tasks);
    console.log(
      `mining a mainnet reply (${seconds.toFixed(1)} s): ${tasks.length} long tasks, longest ${longest.toFixed(0)} ms (goal none over ${LONG_TASK_GOAL_MS}: ${longest <= LONG_TASK_GOAL_MS ? "met" : "MISSED"})`,
    );
  } finally {
    await harness.close();
  }
}

async function mapFrames(work: string, loaded: number): Promise<void> {
  const dist = join(work, "map");
  await buildPage("map-bench", dist);
  const { server, origin } = await serve(dist);
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({
      viewport: { width: 1280, height: 820 },
    });
    await page.goto(`${origin}/index.html?loaded=${loaded}`);
    await page.waitForSelector(".claim-pin");
    const box = (await page.locator(".skarrow-map").boundingBox())!;
    // Passed as text: the runner's transform would wrap a function with helpers the page lacks.
    await page.evaluate(`(() => {
      const times = [];
      let last = performance.now();
      const frame = (now) => { times.push(now - last); last = now; requestAnimationFrame(frame); };
      requestAnimationFrame(frame);
      window.frames_ = times;
    })()`);
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    for (let step = 0; step < 240; step += 1) {
      const angle = (step / 60) * Math.PI;
      await page.mouse.move(
        cx + Math.cos(angle) * 200,
        cy + Math.sin(angle) * 120,
      );
    }
    await page.mouse.up();
    const frames = ((await page.evaluate("window.frames_")) as number[]).slice(2);
    frames.sort((a, b) => a - b);
    const at = (q: number) =>
      frames[Math.min(frames.length - 1, Math.floor(q * frames.length))] ?? 0;
    console.log(
      `map, 500 claims (${loaded} loaded), drag: ${frames.length} frames, median ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms (goal p95 ≤ ${FRAME_P95_GOAL_MS}: ${at(0.95) <= FRAME_P95_GOAL_MS ? "met" : "MISSED"})`,
    );
  } finally {
    await browser.close();
    server.close();
  }
}

async function main(): Promise<void> {
  const work = mkdtempSync(join(tmpdir(), 'skarrow-ui-bench-'));
  try {
    await bundleSize(work);
    await longTasksWhileMining();
    await mapFrames(work, 12);
    await mapFrames(work, 500);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((error: unknown) => {
  console.error(error);
  process.exitCode = 1;
});
