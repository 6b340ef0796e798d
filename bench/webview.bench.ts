// The game where it runs: the shell's WebKitGTK web view, beside Chromium, in one run.
//   - launch → landing screen drawn (a new player), launch → main screen (a returning player);
//   - memory (RSS and PSS of the program and its web processes, the node excluded) with the
//     main screen showing a world of 50 claims;
//   - the yardstick: a bare WebKitGTK window serving the same embedded page (no node, no
//     sandbox, defaults only), launched the same way (WebKitWebDriver) and timed to the same
//     mark, the landing screen first drawn; its memory 3 s later.
//   - the map of a crowded space in the shell's web view, with the rendering settings it
//     ships (software when there is no DRI render node): 5,000 claims and the player's own,
//     frame times during a drag and while idle, goal 95th percentile ≤ 20 ms, beside the
//     machine's load (Chromium's figures for the same map are bench:ui's).
// (Mining inside each engine is measured by pow.bench.ts.)
// Needs `scripts/build` first; starts its own X server.
//
//   cd ui && npm run bench:webview             (3 runs)
//   cd ui && npm run bench:webview -- --runs 5
//   cd ui && npm run bench:webview -- --map-only [--claims N] [--hide SELECTOR]
//     (the crowded map alone; N neighbours; with parts of the screen left out)

import { execFileSync, spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  buildGame,
  launchChromium,
  serve,
} from "../ui/test/browser/chromium.ts";
import {
  BARE_WINDOW,
  SHELL,
  openShell,
  sleep,
  startXvfb,
} from "./shellDriver.ts";
import { printSummary, type Figure } from "./summary.ts";

const ROOT = fileURLToPath(new URL("..", import.meta.url));
const NL = join(ROOT, "build/binaries/nl");
const argv = process.argv.slice(2);
const RUNS = Math.max(1, Number(argv[argv.indexOf("--runs") + 1]) || 3);
const LAUNCH_GOAL_RATIO = 1.2;
const MEMORY_GOAL_RATIO = 1.3;
const FRAME_P95_GOAL_MS = 20;
const CROWDED_CLAIMS = argv.includes("--claims")
  ? Number(argv[argv.indexOf("--claims") + 1])
  : 5000;
const mapOnly = argv.includes("--map-only");
/** Parts of the main screen left out of the crowded map's runs, to see what each costs. */
const hidden = argv.includes("--hide")
  ? argv[argv.indexOf("--hide") + 1]
  : undefined;

const median = (xs: number[]) =>
  [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? NaN;

// ---------------------------------------------------------------------------
// Processes and memory

interface Memory {
  rssMb: number;
  pssMb: number;
  processes: number;
}

function processTree(root: number): number[] {
  const parents = new Map<number, number>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parents.set(Number(name), ppid);
    } catch {
      // gone meanwhile
    }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i += 1) {
    for (const [pid, ppid] of parents)
      if (ppid === tree[i] && !tree.includes(pid)) tree.push(pid);
  }
  return tree;
}

function treeMemory(
  root: number,
  exclude: (cmdline: string) => boolean,
): Memory {
  let rss = 0;
  let pss = 0;
  let processes = 0;
  for (const pid of processTree(root)) {
    try {
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll(
        "\0",
        " ",
      );
      if (exclude(cmdline)) continue;
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
      rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      processes += 1;
    } catch {
      // gone meanwhile
    }
  }
  return { rssMb: rss / 1024, pssMb: pss / 1024, processes };
}

function findProcess(match: (cmdline: string) => boolean): number | undefined {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (
        match(
          readFileSync(`/proc/${name}/cmdline`, "utf8").replaceAll("\0", " "),
        )
      )
        return Number(name);
    } catch {
      // gone meanwhile
    }
  }
  return undefined;
}

const MARK = (name: string) =>
  `performance.getEntriesByName('${name}').length ? performance.timeOrigin + performance.getEntriesByName('${name}')[0].startTime : null`;

// ---------------------------------------------------------------------------
// A returning player's world: neighbours (50 unless told) and an own claim, made once through the shell.

async function makeReturningWorld(
  display: string,
  home: string,
  neighbours = 50,
  extra: string[] = [],
): Promise<void> {
  execFileSync(
    NL,
    [
      "--regtest",
      "dev",
      "populate",
      "--data-dir",
      join(home, "config/the-skarrow/node"),
      "--claims",
      String(neighbours),
      ...extra,
    ],
    {
      env: { ...process.env, NAUTILINE_PASSWORD: "unused" },
      stdio: "ignore",
    },
  );
  const session = await openShell(display, home);
  await session.until(
    "document.querySelector('.landing .btn.primary') !== null",
  );
  await session.js("document.querySelector('.landing .btn.primary').click()");
  await session.until("document.querySelector('.founding-panel') !== null");
  await session.js(
    "[...document.querySelectorAll('button')].find((b) => b.textContent.includes('skip the guided start'))?.click()",
  );
  await session.run(`const done = arguments[arguments.length - 1];
    const input = document.querySelector('.name-input');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'Benchwater');
    input.dispatchEvent(new Event('input', { bubbles: true }));
    setTimeout(done, 300);`);
  // The spot the guided start suggested stays chosen after the skip.
  await session.until(
    "document.querySelector('.found-spot').textContent.includes('clear ground')",
    10_000,
  );
  await session.js(
    "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Found claim').click()",
  );
  await session.until("document.querySelector('.lantern-panel') !== null");
  await session.close();
  await nodeGone(home);
}

// ---------------------------------------------------------------------------

async function shellRun(
  display: string,
  home: string,
  returning: boolean,
  binary = SHELL,
) {
  const launched = Date.now();
  const session = await openShell(display, home, binary);
  await session.until(`(${MARK("skarrow:landing-drawn")}) !== null`);
  const landing = (await session.js(MARK("skarrow:landing-drawn"))) - launched;
  let main = NaN;
  let memory: Memory | undefined;
  if (binary !== SHELL) {
    await sleep(3000);
    const root = findProcess((c) => c.startsWith(binary));
    if (root !== undefined) memory = treeMemory(root, () => false);
  } else if (returning) {
    await session.js("document.querySelector('.landing .btn.primary').click()");
    await session.until(`(${MARK("skarrow:main-drawn")}) !== null`);
    main = (await session.js(MARK("skarrow:main-drawn"))) - launched;
    await sleep(3000);
    const shell = findProcess((c) => c.startsWith(SHELL));
    if (shell !== undefined)
      memory = treeMemory(shell, (c) => c.includes("binaries/nl"));
  }
  await session.close();
  await nodeGone(home);
  return { landing, main, memory };
}

/** Waits until the shell's node has let go of the folder. */
async function nodeGone(home: string): Promise<void> {
  const lockHolder = () =>
    findProcess((c) => c.includes("binaries/nl") && c.includes(home));
  for (let i = 0; i < 100 && lockHolder() !== undefined; i += 1)
    await sleep(100);
}

function startNodeOn(home: string): {
  endpoint: string;
  auth: string;
  stop: () => Promise<void>;
} {
  const password = readFileSync(
    join(home, "config/the-skarrow/node-key-password-regtest.txt"),
    "utf8",
  ).trim();
  const stale = join(home, "config/the-skarrow/node-regtest");
  rmSync(join(stale, ".rpc_addr"), { force: true });
  rmSync(join(stale, ".cookie"), { force: true });
  const child = spawn(
    NL,
    [
      "--regtest",
      "node",
      "start",
      "--data-dir",
      join(home, "config/the-skarrow/node"),
      "--listen",
      "0.0.0.0:27400",
    ],
    {
      env: { ...process.env, NAUTILINE_PASSWORD: password },
      stdio: "ignore",
    },
  );
  const dataDir = join(home, "config/the-skarrow/node-regtest");
  const deadline = Date.now() + 15_000;
  while (Date.now() < deadline) {
    try {
      const address = readFileSync(join(dataDir, ".rpc_addr"), "utf8").trim();
      const cookie = readFileSync(join(dataDir, ".cookie"), "utf8").trim();
      return {
        endpoint: `http://${address}`,
        auth: `Basic ${Buffer.from(`__cookie__:${cookie}`).toString("base64")}`,
        stop: async () => {
          child.kill("SIGTERM");
          await new Promise((r) => child.once("exit", r));
        },
      };
    } catch {
      spawnSync("sleep", ["0.1"]);
    }
  }
  throw new Error("nl did not come up");
}

async function chromiumRun(
  origin: string,
  node: { endpoint: string; auth: string },
  returning: boolean,
) {
  const launched = Date.now();
  const browser = await launchChromium();
  const context = await browser.newContext({
    viewport: { width: 1280, height: 840 },
  });
  // As text: the runner's transform would wrap a function with helpers the page lacks.
  await context.addInitScript(
    `window.__SKARROW__ = { invoke: async () => (${JSON.stringify({ endpoint: node.endpoint, auth: node.auth })}) };`,
  );
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("console", (m) => problems.push(m.text()));
  page.on("requestfailed", (r) =>
    problems.push(`${r.url()} ${r.failure()?.errorText}`),
  );
  await page.goto(`${origin}/index.html`);
  // Polled from outside: the page's policy refuses string predicates evaluated inside it.
  const until = async (expression: string) => {
    const deadline = Date.now() + 60_000;
    while (Date.now() < deadline) {
      if ((await page.evaluate(expression)) === true) return;
      await sleep(50);
    }
    throw new Error(
      `never true: ${expression}; page: ${String(await page.evaluate("document.body.innerText"))}; ${problems.slice(0, 5).join(" | ")}`,
    );
  };
  await until(`(${MARK("skarrow:landing-drawn")}) !== null`);
  const landing =
    ((await page.evaluate(MARK("skarrow:landing-drawn"))) as number) - launched;
  let main = NaN;
  let memory: Memory | undefined;
  if (returning) {
    await page.click(".landing .btn.primary");
    await until(`(${MARK("skarrow:main-drawn")}) !== null`);
    main =
      ((await page.evaluate(MARK("skarrow:main-drawn"))) as number) - launched;
    await sleep(3000);
    const root = findProcess(
      (c) =>
        c.startsWith("/usr/lib/chromium/chromium") && !c.includes("--type="),
    );
    if (root !== undefined) memory = treeMemory(root, () => false);
  }
  await browser.close();
  return { landing, main, memory };
}

// ---------------------------------------------------------------------------
// The crowded map in the shell

interface Frames {
  count: number;
  p95: number;
  max: number;
  overGoal: number;
}

function frameFigures(intervals: number[]): Frames {
  const frames = intervals.slice(2).sort((a, b) => a - b);
  const at = (q: number) =>
    frames[Math.min(frames.length - 1, Math.floor(q * frames.length))] ?? 0;
  return {
    count: frames.length,
    p95: at(0.95),
    max: frames.at(-1) ?? 0,
    overGoal:
      frames.filter((ms) => ms > FRAME_P95_GOAL_MS).length /
      Math.max(1, frames.length),
  };
}

// In the page, one pointer move a frame along the same loop as bench:ui's drag (WebDriver's
// own input actions take a round trip each, slower than the frames), the frame intervals
// recorded meanwhile; then as long of nothing.
const DRAG_IN_PAGE = `const done = arguments[arguments.length - 1];
  const map = document.querySelector('.skarrow-map');
  const r = map.getBoundingClientRect();
  const cx = r.left + r.width / 2;
  const cy = r.top + r.height / 2;
  const fire = (type, x, y) => map.dispatchEvent(new PointerEvent(type, {
    bubbles: true, clientX: x, clientY: y, pointerId: 1, button: 0, isPrimary: true, pointerType: 'mouse' }));
  const drag = [];
  const idle = [];
  let last = performance.now();
  let step = 0;
  fire('pointerdown', cx, cy);
  const frame = (now) => {
    (step <= 240 ? drag : idle).push(now - last);
    last = now;
    step += 1;
    if (step < 240) {
      const angle = (step / 60) * Math.PI;
      fire('pointermove', cx + Math.cos(angle) * 200, cy + Math.sin(angle) * 120);
    } else if (step === 240) fire('pointerup', cx + 200, cy);
    if (step < 420) requestAnimationFrame(frame);
    else done({ drag, idle, box: [r.width, r.height], pins: document.querySelectorAll('.claim-pin').length });
  };
  requestAnimationFrame(frame);`;

async function crowdedMapInShell(
  display: string,
  work: string,
): Promise<Figure[]> {
  const home = join(work, "crowded");
  const started = Date.now();
  console.log(
    `making a crowded world (${CROWDED_CLAIMS} neighbours and an own claim)…`,
  );
  // Without moves: each neighbour's twelve would take populate many minutes, and the map
  // lights only the claims a player has loaded.
  await makeReturningWorld(display, home, CROWDED_CLAIMS, ["--moves", "0"]);
  console.log(`  made in ${((Date.now() - started) / 1000).toFixed(0)} s`);
  const session = await openShell(display, home);
  const figures: Figure[] = [];
  try {
    await session.until(
      "document.querySelector('.landing .btn.primary') !== null",
    );
    await session.js("document.querySelector('.landing .btn.primary').click()");
    await session.until(`(${MARK("skarrow:main-drawn")}) !== null`);
    await session.until(
      `document.querySelectorAll('.skarrow-map .claim-pin').length > ${Math.min(100, CROWDED_CLAIMS / 2)}`,
    );
    if (hidden !== undefined) {
      console.log(`  hiding ${hidden}`);
      await session.js(
        `(() => { const s = document.createElement('style'); s.textContent = ${JSON.stringify(`${hidden} { display: none !important; }`)}; document.head.append(s); return true; })()`,
      );
    }
    await sleep(1500);
    const runs: { drag: Frames; idle: Frames; load: number }[] = [];
    let shown = { box: [0, 0], pins: 0 };
    for (let run = 0; run < 3; run += 1) {
      const got = (await session.run(DRAG_IN_PAGE)) as {
        drag: number[];
        idle: number[];
        box: number[];
        pins: number;
      };
      shown = got;
      runs.push({
        drag: frameFigures(got.drag),
        idle: frameFigures(got.idle),
        load: loadavg()[0]!,
      });
    }
    for (const [i, r] of runs.entries()) {
      for (const what of ["drag", "idle"] as const) {
        const f = r[what];
        console.log(
          `shell map, ${CROWDED_CLAIMS + 1} claims, run ${i + 1}, ${what}: ${f.count} frames, p95 ${f.p95.toFixed(1)} ms, max ${f.max.toFixed(1)} ms, ${(100 * f.overGoal).toFixed(1)}% over ${FRAME_P95_GOAL_MS} ms; load ${r.load.toFixed(1)}`,
        );
      }
    }
    console.log(
      `  map box ${shown.box.map((v) => v.toFixed(0)).join(" × ")} px, pins held ${shown.pins}`,
    );
    for (const what of ["drag", "idle"] as const) {
      figures.push({
        figure: `shell map frame p95, ${CROWDED_CLAIMS + 1} claims, ${what} (median of 3; load ${median(runs.map((r) => r.load)).toFixed(1)})`,
        ours: median(runs.map((r) => r[what].p95)),
        unit: "ms",
        goal: { on: "ours", bound: "at most", value: FRAME_P95_GOAL_MS },
      });
    }
  } finally {
    await session.close();
    await nodeGone(home);
  }
  return figures;
}

async function main(): Promise<void> {
  const work = mkdtempSync(join(tmpdir(), "skarrow-webview-bench-"));
  const x = await startXvfb();
  try {
    if (mapOnly) {
      printSummary(
        "The crowded map in the shell",
        await crowdedMapInShell(x.display, work),
      );
      return;
    }
    const returningHome = join(work, "returning");
    console.log(
      "making a returning player's world (50 neighbours and an own claim)…",
    );
    await makeReturningWorld(x.display, returningHome);

    const dist = join(work, "dist");
    await buildGame(dist);
    const { server, origin } = await serve(dist);

    const rows: Record<
      string,
      { landing: number[]; main: number[]; rss: number[]; pss: number[] }
    > = {
      "the-skarrow (WebKitGTK)": { landing: [], main: [], rss: [], pss: [] },
      Chromium: { landing: [], main: [], rss: [], pss: [] },
      "bare WebKitGTK window": { landing: [], main: [], rss: [], pss: [] },
    };
    for (let run = -1; run < RUNS; run += 1) {
      // The game and the yardstick launch back to back, in turns first, so that neither
      // always follows the other or the Chromium runs.
      const launchBare = () =>
        shellRun(x.display, join(work, `bare-${run}`), false, BARE_WINDOW);
      const launchFresh = () =>
        shellRun(x.display, join(work, `new-${run}`), false);
      const bareFirst = run % 2 === 0;
      const first = await (bareFirst ? launchBare() : launchFresh());
      const second = await (bareFirst ? launchFresh() : launchBare());
      const [bare, fresh] = bareFirst ? [first, second] : [second, first];
      const back = await shellRun(x.display, returningHome, true);
      const node = startNodeOn(returningHome);
      const chromeFresh = await chromiumRun(origin, node, false);
      const chromeBack = await chromiumRun(origin, node, true);
      await node.stop();
      if (run < 0) continue; // warm-up
      const b = rows["bare WebKitGTK window"]!;
      b.landing.push(bare.landing);
      if (bare.memory)
        (b.rss.push(bare.memory.rssMb), b.pss.push(bare.memory.pssMb));
      const s = rows["the-skarrow (WebKitGTK)"]!;
      s.landing.push(fresh.landing);
      s.main.push(back.main);
      if (back.memory)
        (s.rss.push(back.memory.rssMb), s.pss.push(back.memory.pssMb));
      const c = rows.Chromium!;
      c.landing.push(chromeFresh.landing);
      c.main.push(chromeBack.main);
      if (chromeBack.memory)
        (c.rss.push(chromeBack.memory.rssMb),
          c.pss.push(chromeBack.memory.pssMb));
    }
    server.close();

    console.log(`${RUNS} runs, medians; main screen with ${51} claims`);
    console.log(
      "                               launch→landing   launch→main   RSS MB   PSS MB",
    );
    for (const [name, r] of Object.entries(rows)) {
      console.log(
        `${name.padEnd(30)} ${median(r.landing).toFixed(0).padStart(10)} ms ${median(r.main).toFixed(0).padStart(10)} ms ${median(r.rss).toFixed(0).padStart(8)} ${median(r.pss).toFixed(0).padStart(8)}`,
      );
    }
    console.log(
      "(the bare window's memory is its landing screen; the others' their main screen)",
    );

    const ours = rows["the-skarrow (WebKitGTK)"]!;
    const bare = rows["bare WebKitGTK window"]!;
    const figures: Figure[] = [
      {
        figure: "launch → landing screen drawn",
        ours: median(ours.landing),
        unit: "ms",
        digits: 0,
        reference: {
          value: median(bare.landing),
          name: "bare WebKitGTK window",
        },
        goal: { on: "ratio", bound: "at most", value: LAUNCH_GOAL_RATIO },
      },
      {
        figure: "launch → main screen drawn (returning player)",
        ours: median(ours.main),
        unit: "ms",
        digits: 0,
      },
      {
        figure:
          "PSS, main screen (51 claims) vs a bare window's landing screen",
        ours: median(ours.pss),
        unit: "MB",
        digits: 0,
        reference: { value: median(bare.pss), name: "bare WebKitGTK window" },
        goal: { on: "ratio", bound: "at most", value: MEMORY_GOAL_RATIO },
      },
      {
        figure: "RSS, main screen vs a bare window's landing screen",
        ours: median(ours.rss),
        unit: "MB",
        digits: 0,
        reference: { value: median(bare.rss), name: "bare WebKitGTK window" },
      },
      {
        figure: "launch → landing screen drawn, Chromium",
        ours: median(rows.Chromium!.landing),
        unit: "ms",
        digits: 0,
        reference: {
          value: median(bare.landing),
          name: "bare WebKitGTK window",
        },
      },
    ];
    figures.push(...(await crowdedMapInShell(x.display, work)));
    printSummary(`The game where it runs (${RUNS} runs, medians)`, figures);
  } finally {
    x.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((error: unknown) => {
  console.error(error);
  process.exitCode = 1;
});
