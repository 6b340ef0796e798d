// Interface benchmarks, in Debian's Chromium:
//   - the shipped bundle's size (JavaScript and CSS gzipped; WebAssembly apart), goal ≤ 150 KB;
//   - the longest main-thread task while a mainnet action is mined on the worker, goal none over 50 ms;
//   - frame times of the map with 500 claims, 12 and then all 500 of them loaded (their halos
//     animating), and with 5,000 claims, 12 and all loaded (and all at zoom 0.5), during a
//     scripted drag and while idle, goal 95th percentile ≤ 20 ms; each beside the machine's load.
//
//   cd ui && npm run bench:ui
//   cd ui && npm run bench:ui -- --map-only --trace   (the map alone, with where its frames' time goes)
//   cd ui && npm run bench:ui -- --map-only --shots DIR   (also screenshots of the map at 1280 px)
//   cd ui && npm run bench:ui -- --map-only --case 5000:5000:0.5   (one map case: claims, loaded, zoom)

import {
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { loadavg, tmpdir } from "node:os";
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
import { printSummary, type Figure } from "./summary.ts";

const BUNDLE_GOAL_KB = 150;
const LONG_TASK_GOAL_MS = 50;
const FRAME_P95_GOAL_MS = 20;

type Browser = Awaited<ReturnType<typeof launchChromium>>;
type Page = Awaited<ReturnType<Browser["newPage"]>>;

const argv = process.argv.slice(2);
const mapOnly = argv.includes("--map-only");
const trace = argv.includes("--trace");
/** `--case CLAIMS:LOADED:ZOOM` runs only that map case (repeatable). */
const onlyCases = argv.flatMap((arg, i) =>
  argv[i - 1] === "--case" ? [arg] : [],
);
const shots = argv.includes("--shots")
  ? argv[argv.indexOf("--shots") + 1]
  : undefined;

function files(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory()
      ? files(join(dir, entry.name))
      : [join(dir, entry.name)],
  );
}

async function bundleSize(work: string, figures: Figure[]): Promise<void> {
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
    `bundle: JavaScript + CSS ${kb.toFixed(1)} KB gzipped; WebAssembly ${(wasm / 1024).toFixed(1)} KB gzipped`,
  );
  figures.push({
    figure: "bundle, JavaScript + CSS gzipped",
    ours: kb,
    unit: "KB",
    goal: { on: "ours", bound: "at most", value: BUNDLE_GOAL_KB },
  });
}

async function longTasksWhileMining(figures: Figure[]): Promise<void> {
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
      `mining a mainnet reply (${seconds.toFixed(1)} s): ${tasks.length} long tasks, longest ${longest.toFixed(0)} ms`,
    );
    figures.push({
      figure: "longest main-thread task while mining",
      ours: longest,
      unit: "ms",
      digits: 0,
      goal: { on: "ours", bound: "at most", value: LONG_TASK_GOAL_MS },
    });
  } finally {
    await harness.close();
  }
}

// Trace events that say where a frame's time goes, grouped as the browser's own
// performance panel groups them.
const TRACE_GROUPS: Record<string, string> = {
  UpdateLayoutTree: "style",
  RecalculateStyles: "style",
  Layout: "layout",
  PrePaint: "pre-paint",
  Paint: "paint (record)",
  Layerize: "layerize",
  UpdateLayer: "layerize",
  "ProxyMain::BeginMainFrame::commit": "commit",
  Commit: "commit",
  RasterTask: "raster",
  "LayerTreeHostImpl::PrepareToDraw": "composite",
  "LayerTreeHostImpl::DrawLayers": "composite",
  "Display::DrawAndSwap": "composite",
  "SkiaOutputSurfaceImplOnGpu::SwapBuffers": "composite",
  "cc::Animate": "animate",
  "LayerTreeHostImpl::Animate": "animate",
  FunctionCall: "script",
  EventDispatch: "script",
  FireAnimationFrame: "script",
};

interface TraceEvent {
  name: string;
  ph: string;
  dur?: number;
  ts: number;
  pid: number;
  tid: number;
  args?: { name?: string };
}

/** With software compositing the display compositor's thread traces only its tasks, all of
 *  which are drawing frames: the blending of every layer. */
const DISPLAY_COMPOSITOR_THREAD = "VizCompositorThread";

/** Milliseconds per group, summed over every thread (raster and compositor included). */
function traceBreakdown(events: TraceEvent[]): Map<string, number> {
  const totals = new Map<string, number>();
  const open = new Map<string, number>();
  // A group's events nest (a frame callback holds function calls, a commit holds a commit):
  // only the outermost one on a thread counts.
  const countedUntil = new Map<string, number>();
  const threads = new Map<string, string>();
  for (const e of events)
    if (e.ph === "M" && e.name === "thread_name" && e.args?.name)
      threads.set(`${e.pid}:${e.tid}`, e.args.name);
  const ordered = [...events].sort((a, b) => a.ts - b.ts);
  for (const e of ordered) {
    const group =
      e.name === "RunTask" &&
      threads.get(`${e.pid}:${e.tid}`) === DISPLAY_COMPOSITOR_THREAD
        ? "display compositor"
        : TRACE_GROUPS[e.name];
    if (group === undefined) continue;
    let span: [number, number] | undefined;
    if (e.ph === "X") span = [e.ts, e.ts + (e.dur ?? 0)];
    else if (e.ph === "B") open.set(`${e.pid}:${e.tid}:${e.name}`, e.ts);
    else if (e.ph === "E") {
      const key = `${e.pid}:${e.tid}:${e.name}`;
      const began = open.get(key);
      if (began !== undefined) span = [began, e.ts];
      open.delete(key);
    }
    if (span === undefined) continue;
    const lane = `${e.pid}:${e.tid}:${group}`;
    if (span[0] < (countedUntil.get(lane) ?? -Infinity)) continue;
    countedUntil.set(lane, span[1]);
    totals.set(group, (totals.get(group) ?? 0) + (span[1] - span[0]) / 1000);
  }
  return totals;
}

const FRAME_RECORDER = `(() => {
  const times = [];
  let last = performance.now();
  const frame = (now) => { times.push(now - last); last = now; requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  window.frames_ = times;
})()`;

interface FrameTimes {
  count: number;
  median: number;
  p95: number;
  max: number;
  /** Share of frames over the goal: frames come at whole vsyncs, so p95 flips between
   *  16.7 and 33.3 ms around 5% and this says how near the edge a run was. */
  overGoal: number;
}

async function collectFrames(
  page: Page,
  during: () => Promise<void>,
): Promise<FrameTimes> {
  // Passed as text: the runner's transform would wrap a function with helpers the page lacks.
  await page.evaluate(FRAME_RECORDER);
  await during();
  const frames = ((await page.evaluate("window.frames_")) as number[]).slice(2);
  await page.evaluate("window.frames_.length = 0");
  frames.sort((a, b) => a - b);
  const at = (q: number) =>
    frames[Math.min(frames.length - 1, Math.floor(q * frames.length))] ?? 0;
  return {
    count: frames.length,
    median: at(0.5),
    p95: at(0.95),
    max: frames.at(-1) ?? 0,
    overGoal:
      frames.filter((ms) => ms > FRAME_P95_GOAL_MS).length /
      Math.max(1, frames.length),
  };
}

const DRAG_MOVES = 240;

/** A scripted drag, each pointer move sent when the page has taken the one before; its wall time. */
async function drag(page: Page): Promise<number> {
  const box = (await page.locator(".skarrow-map").boundingBox())!;
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  const start = performance.now();
  for (let step = 0; step < DRAG_MOVES; step += 1) {
    const angle = (step / 60) * Math.PI;
    await page.mouse.move(
      cx + Math.cos(angle) * 200,
      cy + Math.sin(angle) * 120,
    );
  }
  const ms = performance.now() - start;
  await page.mouse.up();
  return ms;
}

async function mapFrames(
  browser: Browser,
  origin: string,
  claims: number,
  loaded: number,
  zoom: number,
  figures: Figure[],
): Promise<void> {
  const page = await browser.newPage({
    viewport: { width: 1280, height: 820 },
  });
  try {
    await page.goto(
      `${origin}/index.html?claims=${claims}&loaded=${loaded}&zoom=${zoom}`,
    );
    await page.waitForSelector(".claim-pin");
    await page.waitForTimeout(500);
    if (trace)
      await browser.startTracing(page, {
        categories: [
          "devtools.timeline",
          "cc",
          "disabled-by-default-devtools.timeline",
        ],
      });
    let dragMs = 0;
    const dragging = await collectFrames(page, async () => {
      dragMs = await drag(page);
    });
    const idle = await collectFrames(page, () => page.waitForTimeout(3000));
    const pins = await page.locator(".claim-pin").count();
    const at = zoom === 1 ? "" : ` at zoom ${zoom}`;
    if (trace) {
      const raw = await browser.stopTracing();
      const saved = join(
        tmpdir(),
        `skarrow-map-trace-${claims}-${loaded}.json`,
      );
      writeFileSync(saved, raw);
      const parsed = JSON.parse(raw.toString()) as {
        traceEvents: TraceEvent[];
      };
      const totals = [...traceBreakdown(parsed.traceEvents)].sort(
        (a, b) => b[1] - a[1],
      );
      const frames = dragging.count + idle.count;
      console.log(
        `trace, ${claims} claims, ${loaded} loaded (${frames} frames, ms per frame; whole trace in ${saved}): ` +
          totals
            .map(([group, ms]) => `${group} ${(ms / frames).toFixed(2)}`)
            .join(", "),
      );
      const layers = await layerCount(page);
      if (layers !== undefined)
        console.log(
          `composited layers, ${claims} claims, ${loaded} loaded: ${layers}`,
        );
    }
    for (const [what, times] of [
      ["drag", dragging],
      ["idle", idle],
    ] as const) {
      console.log(
        `map, ${claims} claims (${loaded} loaded)${at}, ${what}: ${times.count} frames, median ${times.median.toFixed(1)} ms, p95 ${times.p95.toFixed(1)} ms, max ${times.max.toFixed(1)} ms, ${(100 * times.overGoal).toFixed(1)}% over ${FRAME_P95_GOAL_MS} ms; pins held ${pins}; ${what === "drag" ? `${(dragMs / DRAG_MOVES).toFixed(1)} ms a pointer move; ` : ""}load ${loadavg()[0]!.toFixed(1)}`,
      );
      figures.push({
        figure: `map frame p95, ${claims} claims, ${loaded} loaded${at}, ${what}`,
        ours: times.p95,
        unit: "ms",
        goal: { on: "ours", bound: "at most", value: FRAME_P95_GOAL_MS },
      });
    }
  } finally {
    await page.close();
  }
}

/** How many layers the compositor holds for the page, from the browser's own layer tree. */
async function layerCount(page: Page): Promise<number | undefined> {
  try {
    const cdp = await page.context().newCDPSession(page);
    let count: number | undefined;
    cdp.on("LayerTree.layerTreeDidChange", (event: { layers?: unknown[] }) => {
      if (event.layers) count = event.layers.length;
    });
    await cdp.send("LayerTree.enable");
    await page.waitForTimeout(300);
    await cdp.detach();
    return count;
  } catch {
    return undefined;
  }
}

/** The map at 1280 px, moving and still (reduced motion), for comparing its look across changes. */
async function mapScreenshots(
  browser: Browser,
  origin: string,
  dir: string,
): Promise<void> {
  mkdirSync(dir, { recursive: true });
  for (const motion of ["no-preference", "reduce"] as const) {
    const context = await browser.newContext({
      viewport: { width: 1280, height: 820 },
      reducedMotion: motion,
    });
    const page = await context.newPage();
    await page.goto(`${origin}/index.html?loaded=500`);
    await page.waitForSelector(".claim-pin");
    await page.waitForTimeout(1600);
    const file = join(
      dir,
      `map-500-${motion === "reduce" ? "still" : "moving"}.png`,
    );
    await page.screenshot({ path: file });
    console.log(`screenshot: ${file}`);
    await context.close();
  }
}

async function main(): Promise<void> {
  const figures: Figure[] = [];
  const work = mkdtempSync(join(tmpdir(), "skarrow-ui-bench-"));
  try {
    if (!mapOnly) {
      await bundleSize(work, figures);
      await longTasksWhileMining(figures);
    }
    const dist = join(work, "map");
    await buildPage("map-bench", dist);
    const { server, origin } = await serve(dist);
    const browser = await launchChromium();
    try {
      if (shots !== undefined) await mapScreenshots(browser, origin, shots);
      for (const [claims, loaded, zoom] of [
        [500, 12, 1],
        [500, 500, 1],
        [5000, 12, 1],
        [5000, 5000, 1],
        // Zoomed out, the view holds four times the ground.
        [5000, 5000, 0.5],
      ] as const) {
        if (
          onlyCases.length > 0 &&
          !onlyCases.includes(`${claims}:${loaded}:${zoom}`)
        )
          continue;
        await mapFrames(browser, origin, claims, loaded, zoom, figures);
      }
    } finally {
      await browser.close();
      server.close();
    }
    printSummary("Interface", figures);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((error: unknown) => {
  console.error(error);
  process.exitCode = 1;
});
