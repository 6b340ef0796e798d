// The game where it runs: the shell's WebKitGTK web view, beside Chromium, in one run.
//   - launch → landing screen drawn (a new player), launch → main screen (a returning player);
//   - memory (RSS and PSS of the program and its web processes, the node excluded) with the
//     main screen showing a world of 50 claims;
//   - the proof-of-work worker's Argon2id rate on the mainnet profile inside each engine, beside
//     native libargon2, as seconds per reply (difficulty 8) and per claim post (difficulty 10).
// Needs `scripts/build` first; starts its own X server.
//
//   cd ui && npm run bench:webview             (3 runs)
//   cd ui && npm run bench:webview -- --runs 5

import { execFileSync, spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  buildGame,
  launchChromium,
  openHarness,
  serve,
} from "../ui/test/browser/chromium.ts";

const ROOT = fileURLToPath(new URL("..", import.meta.url));
const SHELL = join(ROOT, "build/the-skarrow");
const NL = join(ROOT, "build/binaries/nl");
const argv = process.argv.slice(2);
const RUNS = Math.max(1, Number(argv[argv.indexOf("--runs") + 1]) || 3);
const MINING_SECONDS = 6;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? NaN;

// ---------------------------------------------------------------------------
// Processes and memory

async function startXvfb(): Promise<{ display: string; stop: () => void }> {
  const child = spawn("/usr/bin/Xvfb", ["-displayfd", "1", "-screen", "0", "1400x1000x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  let number = "";
  await new Promise<void>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("Xvfb did not start")), 10_000);
    child.stdout.on("data", (chunk: Buffer) => {
      number += chunk.toString();
      if (number.includes("\n")) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  return { display: `:${number.trim()}`, stop: () => child.kill("SIGTERM") };
}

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
    for (const [pid, ppid] of parents) if (ppid === tree[i] && !tree.includes(pid)) tree.push(pid);
  }
  return tree;
}

function treeMemory(root: number, exclude: (cmdline: string) => boolean): Memory {
  let rss = 0;
  let pss = 0;
  let processes = 0;
  for (const pid of processTree(root)) {
    try {
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ");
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
      if (match(readFileSync(`/proc/${name}/cmdline`, "utf8").replaceAll("\0", " "))) return Number(name);
    } catch {
      // gone meanwhile
    }
  }
  return undefined;
}

// ---------------------------------------------------------------------------
// The shell through WebKitWebDriver

function runtimeDir(home: string): string {
  const dir = join(home, "runtime");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  return dir;
}

// One WebKitWebDriver per window: the shell it launches takes the driver's environment.
class WebKitDriver {
  private constructor(
    private readonly child: ChildProcess,
    private readonly base: string,
  ) {}

  static async start(display: string, home: string): Promise<WebKitDriver> {
    const port = 27500 + Math.floor(Math.random() * 400);
    const child = spawn("/usr/bin/WebKitWebDriver", [`--port=${port}`], {
      env: {
        ...process.env,
        DISPLAY: display,
        HOME: home,
        XDG_CONFIG_HOME: join(home, "config"),
        XDG_DATA_HOME: join(home, "data"),
        XDG_CACHE_HOME: join(home, "cache"),
        XDG_RUNTIME_DIR: runtimeDir(home),
        SKARROW_NETWORK: "regtest",
      },
      stdio: "ignore",
    });
    const driver = new WebKitDriver(child, `http://127.0.0.1:${port}`);
    for (let i = 0; i < 100; i += 1) {
      try {
        await fetch(`${driver.base}/status`);
        return driver;
      } catch {
        await sleep(50);
      }
    }
    throw new Error("WebKitWebDriver did not start");
  }

  async call(method: string, path: string, body?: unknown): Promise<any> {
    const response = await fetch(this.base + path, {
      method,
      headers: { "Content-Type": "application/json" },
      ...(body === undefined ? {} : { body: JSON.stringify(body) }),
    });
    return (await response.json()).value;
  }

  async session(): Promise<Session> {
    const value = await this.call("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: SHELL, args: ["--automation"] } } },
    });
    if (typeof value?.sessionId !== "string") throw new Error(`no session: ${JSON.stringify(value)}`);
    return new Session(this, value.sessionId);
  }

  stop(): void {
    this.child.kill("SIGTERM");
  }
}

/** Launches the shell on `home` in a window of its own. */
async function openShell(display: string, home: string): Promise<Session> {
  const driver = await WebKitDriver.start(display, home);
  return driver.session();
}

class Session {
  constructor(
    private readonly driver: WebKitDriver,
    readonly id: string,
  ) {}
  js(expression: string): Promise<any> {
    return this.driver.call("POST", `/session/${this.id}/execute/sync`, {
      script: `return (${expression})`,
      args: [],
    });
  }
  async run(script: string): Promise<any> {
    return this.driver.call("POST", `/session/${this.id}/execute/async`, { script, args: [] });
  }
  async until(expression: string, limitMs = 60_000): Promise<void> {
    const deadline = Date.now() + limitMs;
    while (Date.now() < deadline) {
      if ((await this.js(expression)) === true) return;
      await sleep(50);
    }
    throw new Error(`never true: ${expression}`);
  }
  async close(): Promise<void> {
    await this.driver.call("DELETE", `/session/${this.id}`);
    this.driver.stop();
  }
}

const MARK = (name: string) =>
  `performance.getEntriesByName('${name}').length ? performance.timeOrigin + performance.getEntriesByName('${name}')[0].startTime : null`;

// ---------------------------------------------------------------------------
// A returning player's world: 50 neighbours and an own claim, made once through the shell.

async function makeReturningWorld(display: string, home: string): Promise<void> {
  execFileSync(NL, ["--regtest", "dev", "populate", "--data-dir", join(home, "config/the-skarrow/node"), "--claims", "50"], {
    env: { ...process.env, NAUTILINE_PASSWORD: "unused" },
    stdio: "ignore",
  });
  const session = await openShell(display, home);
  await session.until("document.querySelector('.landing .btn.primary') !== null");
  await session.js("document.querySelector('.landing .btn.primary').click()");
  await session.until("document.querySelector('.founding-panel') !== null");
  await session.js("[...document.querySelectorAll('button')].find((b) => b.textContent.includes('skip the guided start'))?.click()");
  await session.run(`const done = arguments[arguments.length - 1];
    const input = document.querySelector('.name-input');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'Benchwater');
    input.dispatchEvent(new Event('input', { bubbles: true }));
    setTimeout(done, 300);`);
  // The spot the guided start suggested stays chosen after the skip.
  await session.until("document.querySelector('.found-spot').textContent.includes('clear ground')", 10_000);
  await session.js("[...document.querySelectorAll('button')].find((b) => b.textContent === 'Found claim').click()");
  await session.until("document.querySelector('.lantern-panel') !== null");
  await session.close();
  await nodeGone(home);
}

// ---------------------------------------------------------------------------

async function shellRun(display: string, home: string, returning: boolean) {
  const launched = Date.now();
  const session = await openShell(display, home);
  await session.until(`(${MARK("skarrow:landing-drawn")}) !== null`);
  const landing = (await session.js(MARK("skarrow:landing-drawn"))) - launched;
  let main = NaN;
  let memory: Memory | undefined;
  if (returning) {
    await session.js("document.querySelector('.landing .btn.primary').click()");
    await session.until(`(${MARK("skarrow:main-drawn")}) !== null`);
    main = (await session.js(MARK("skarrow:main-drawn"))) - launched;
    await sleep(3000);
    const shell = findProcess((c) => c.startsWith(SHELL));
    if (shell !== undefined) memory = treeMemory(shell, (c) => c.includes("binaries/nl"));
  }
  await session.close();
  await nodeGone(home);
  return { landing, main, memory };
}

/** Waits until the shell's node has let go of the folder. */
async function nodeGone(home: string): Promise<void> {
  const lockHolder = () => findProcess((c) => c.includes("binaries/nl") && c.includes(home));
  for (let i = 0; i < 100 && lockHolder() !== undefined; i += 1) await sleep(100);
}

function startNodeOn(home: string): { endpoint: string; auth: string; stop: () => Promise<void> } {
  const password = readFileSync(join(home, "config/the-skarrow/node-key-password-regtest.txt"), "utf8").trim();
  const stale = join(home, "config/the-skarrow/node-regtest");
  rmSync(join(stale, ".rpc_addr"), { force: true });
  rmSync(join(stale, ".cookie"), { force: true });
  const child = spawn(NL, ["--regtest", "node", "start", "--data-dir", join(home, "config/the-skarrow/node"), "--listen", "0.0.0.0:27400"], {
    env: { ...process.env, NAUTILINE_PASSWORD: password },
    stdio: "ignore",
  });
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

async function chromiumRun(origin: string, node: { endpoint: string; auth: string }, returning: boolean) {
  const launched = Date.now();
  const browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
  // As text: the runner's transform would wrap a function with helpers the page lacks.
  await context.addInitScript(
    `window.__SKARROW__ = { invoke: async () => (${JSON.stringify({ endpoint: node.endpoint, auth: node.auth })}) };`,
  );
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("console", (m) => problems.push(m.text()));
  page.on("requestfailed", (r) => problems.push(`${r.url()} ${r.failure()?.errorText}`));
  await page.goto(`${origin}/index.html`);
  // Polled from outside: the page's policy refuses string predicates evaluated inside it.
  const until = async (expression: string) => {
    const deadline = Date.now() + 60_000;
    while (Date.now() < deadline) {
      if ((await page.evaluate(expression)) === true) return;
      await sleep(50);
    }
    throw new Error(`never true: ${expression}; page: ${String(await page.evaluate("document.body.innerText"))}; ${problems.slice(0, 5).join(" | ")}`);
  };
  await until(`(${MARK("skarrow:landing-drawn")}) !== null`);
  const landing = (await page.evaluate(MARK("skarrow:landing-drawn"))) as number - launched;
  let main = NaN;
  let memory: Memory | undefined;
  if (returning) {
    await page.click(".landing .btn.primary");
    await until(`(${MARK("skarrow:main-drawn")}) !== null`);
    main = ((await page.evaluate(MARK("skarrow:main-drawn"))) as number) - launched;
    await sleep(3000);
    const root = findProcess((c) => c.startsWith("/usr/lib/chromium/chromium") && !c.includes("--type="));
    if (root !== undefined) memory = treeMemory(root, () => false);
  }
  await browser.close();
  return { landing, main, memory };
}

async function webkitMiningRate(display: string, home: string): Promise<number> {
  const session = await openShell(display, home);
  await session.until("document.querySelector('.landing .btn.primary') !== null");
  // The worker is one of the page's own assets; its name is in the page's script.
  const rate = await session.run(`const done = arguments[arguments.length - 1];
    (async () => {
      const main = document.querySelector('script[type=module]').src;
      const text = await (await fetch(main)).text();
      const name = /pow\\.worker-[\\w-]+\\.js/.exec(text)[0];
      const worker = new Worker('/assets/' + name, { type: 'module' });
      let last = null;
      worker.onmessage = (e) => { if (e.data.type === 'progress') last = e.data; };
      worker.postMessage({
        challenge: { actionType: 3, contentHash: new Uint8Array(32), authorId: new Uint8Array(32),
          timestamp: Math.floor(Date.now() / 1000), difficulty: 255, nonceSpace: crypto.getRandomValues(new Uint8Array(8)) },
        profile: { memoryKib: 8192, iterations: 1, parallelism: 2 },
      });
      setTimeout(() => { worker.terminate(); done(last ? last.attempts / (last.elapsedMs / 1000) : 0); }, ${MINING_SECONDS * 1000});
    })().catch((e) => done('error: ' + e));`);
  await session.close();
  if (typeof rate !== "number") throw new Error(String(rate));
  return rate;
}

async function main(): Promise<void> {
  const work = mkdtempSync(join(tmpdir(), "skarrow-webview-bench-"));
  const x = await startXvfb();
  try {
    const returningHome = join(work, "returning");
    console.log("making a returning player's world (50 neighbours and an own claim)…");
    await makeReturningWorld(x.display, returningHome);

    const dist = join(work, "dist");
    await buildGame(dist);
    const { server, origin } = await serve(dist);

    const rows: Record<string, { landing: number[]; main: number[]; rss: number[]; pss: number[] }> = {
      "the-skarrow (WebKitGTK)": { landing: [], main: [], rss: [], pss: [] },
      Chromium: { landing: [], main: [], rss: [], pss: [] },
    };
    for (let run = -1; run < RUNS; run += 1) {
      const fresh = await shellRun(x.display, join(work, `new-${run}`), false);
      const back = await shellRun(x.display, returningHome, true);
      const node = startNodeOn(returningHome);
      const chromeFresh = await chromiumRun(origin, node, false);
      const chromeBack = await chromiumRun(origin, node, true);
      await node.stop();
      if (run < 0) continue; // warm-up
      const s = rows["the-skarrow (WebKitGTK)"]!;
      s.landing.push(fresh.landing);
      s.main.push(back.main);
      if (back.memory) s.rss.push(back.memory.rssMb), s.pss.push(back.memory.pssMb);
      const c = rows.Chromium!;
      c.landing.push(chromeFresh.landing);
      c.main.push(chromeBack.main);
      if (chromeBack.memory) c.rss.push(chromeBack.memory.rssMb), c.pss.push(chromeBack.memory.pssMb);
    }
    server.close();

    console.log(`${RUNS} runs, medians; main screen with ${51} claims`);
    console.log("                               launch→landing   launch→main   RSS MB   PSS MB");
    for (const [name, r] of Object.entries(rows)) {
      console.log(
        `${name.padEnd(30)} ${median(r.landing).toFixed(0).padStart(10)} ms ${median(r.main).toFixed(0).padStart(10)} ms ${median(r.rss).toFixed(0).padStart(8)} ${median(r.pss).toFixed(0).padStart(8)}`,
      );
    }

    // Mining: the worker inside each engine, and native libargon2, mainnet profile.
    const webkit = await webkitMiningRate(x.display, returningHome);
    const harness = await openHarness();
    const chrome = ((await harness.page.evaluate(`harness.measure('mainnet', ${MINING_SECONDS * 1000})`)) as { attempts: number; elapsedMs: number });
    await harness.close();
    const chromeRate = chrome.attempts / (chrome.elapsedMs / 1000);
    const native = join(work, "pow_native");
    execFileSync("cc", ["-O2", "-o", native, join(ROOT, "bench/pow_native.c"), "-largon2"]);
    const nativeRate = Number(execFileSync(native, ["rate", "8192", "1", "2", String(MINING_SECONDS)], { encoding: "utf8" }).trim());
    console.log("\nmainnet Argon2id (8 MiB, 1 pass, 2 lanes)   hashes/s   s per reply (2^8)   s per post (2^10)   × native");
    for (const [name, rate] of [["the-skarrow web view", webkit], ["Chromium worker", chromeRate], ["native libargon2", nativeRate]] as const) {
      console.log(
        `${name.padEnd(42)} ${rate.toFixed(0).padStart(8)} ${(256 / rate).toFixed(2).padStart(18)} ${(1024 / rate).toFixed(2).padStart(18)} ${(rate / nativeRate).toFixed(2).padStart(10)}`,
      );
    }
  } finally {
    x.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((error: unknown) => {
  console.error(error);
  process.exitCode = 1;
});
