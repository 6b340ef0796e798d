// Action proof-of-work benchmark, one run side by side: Argon2id hashes per
// second and the expected seconds per reply and per claim post, with the ratio
// to the machine's limit: native libargon2 running one independent search per
// core, each on one thread and on its share of the nonces as the game's workers
// split a search (memory-bound, so it is less than cores × one search). Also
// shown: native on one thread, and with two threads for two lanes as the node
// verifies. Measured for
//   - the shell's WebKitGTK web view (the-skarrow in automation mode under its
//     own X server) and Chromium, each running the game's own proof-of-work
//     workers from the built game page: one worker, and as many as a mining run
//     starts there (each on its share of the nonces);
//   - Node.js on its one thread: the game's module, and argon2-browser's SIMD
//     build that the game ran before (for comparison).
// Rates count from the moment the workers are created, so start-up is included;
// "start-up" is the time to the first report minus one hash. Each ratio is taken
// against the limit measured just before and just after its row.
// Needs `scripts/build` first.
//
//   cd ui && npm run bench:pow                  (all of it, 6 s windows)
//   cd ui && npm run bench:pow -- --node-only   (native and Node.js only)
//   cd ui && npm run bench:pow -- --seconds 10

import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { loadArgon2id, type Argon2idHasher } from "../ui/client/argon2id.ts";
import { powWorkerCount } from "../ui/client/actionPow.ts";
import {
  buildGame,
  launchChromium,
  serve,
} from "../ui/test/browser/chromium.ts";
import { cpus } from "node:os";
import { loadArgon2Browser } from "./argon2Browser.ts";
import { printSummary, type Figure } from "./summary.ts";
import { openShell, startXvfb } from "./shellDriver.ts";

interface Profile {
  name: "regtest" | "mainnet";
  memoryKib: number;
  iterations: number;
  parallelism: number;
  /** Leading zero bits of a reply and of a claim post. */
  reply: number;
  post: number;
}

const PROFILES: Profile[] = [
  {
    name: "mainnet",
    memoryKib: 8192,
    iterations: 1,
    parallelism: 2,
    reply: 8,
    post: 10,
  },
  {
    name: "regtest",
    memoryKib: 1024,
    iterations: 1,
    parallelism: 1,
    reply: 4,
    post: 4,
  },
];

/** The web view's goal against the machine's limit, per mainnet action. */
const TARGET_RATIO = 0.8;
const CORES = cpus().length;

const argv = process.argv.slice(2);
const seconds =
  Number(argv[argv.indexOf("--seconds") + 1]) > 0
    ? Number(argv[argv.indexOf("--seconds") + 1])
    : 6;
const nodeOnly = argv.includes("--node-only");

interface Measured {
  rate: number;
  startupMs?: number;
}

/** `searchers` 0: one search, one thread per lane; otherwise that many one-thread searches side by side. */
function nativeRate(binary: string, profile: Profile, searchers = 0): Measured {
  const args = [
    searchers === 0 ? "rate" : "split",
    profile.memoryKib,
    profile.iterations,
    profile.parallelism,
    seconds,
    ...(searchers === 0 ? [] : [searchers]),
  ].map(String);
  return {
    rate: Number(execFileSync(binary, args, { encoding: "utf8" }).trim()),
  };
}

async function nodeRate(
  hasher: Argon2idHasher,
  profile: Profile,
): Promise<Measured> {
  const input = new Uint8Array(90);
  const view = new DataView(input.buffer);
  const salt = crypto.getRandomValues(new Uint8Array(8));
  const hash = () =>
    hasher.hash(
      input,
      salt,
      profile.iterations,
      profile.memoryKib,
      profile.parallelism,
    );
  hash(); // the first hash grows the memory
  const started = performance.now();
  let count = 0;
  while (performance.now() - started < seconds * 1000) {
    view.setBigUint64(82, BigInt(count), false);
    hash();
    count += 1;
  }
  return { rate: count / ((performance.now() - started) / 1000) };
}

// Run once in each engine's game page before anything is timed: finds the page's
// worker asset and empties the page, whose screens animate, so that the cores are
// left to the workers (and to native).
const IN_PAGE_PREPARE = `(async () => {
  const main = document.querySelector('script[type=module]').src;
  window.__powWorker = /pow\\.worker-[\\w-]+\\.js/.exec(await (await fetch(main)).text())[0];
  document.body.replaceChildren();
  return window.__powWorker;
})()`;

// Runs in the game page of either engine: the page's own worker asset, `workers`
// of them on their shares of an unsolvable challenge. As text, so that no
// transform of this file reaches the page.
function inPageMeasure(profile: Profile, workers: number): string {
  return `(async () => {
    const name = window.__powWorker;
    const profile = { memoryKib: ${profile.memoryKib}, iterations: ${profile.iterations}, parallelism: ${profile.parallelism} };
    const attempts = new Array(${workers}).fill(0);
    let firstMs = null;
    const errors = [];
    const started = performance.now();
    const running = attempts.map((_, k) => {
      const worker = new Worker('/assets/' + name, { type: 'module' });
      worker.onerror = (e) => errors.push(e.message || 'worker failed');
      worker.onmessage = (e) => {
        if (e.data.type === 'error') errors.push(e.data.message);
        if (e.data.type !== 'progress') return;
        attempts[k] = e.data.attempts;
        if (firstMs === null) firstMs = performance.now() - started;
      };
      worker.postMessage({
        challenge: { actionType: 3, contentHash: new Uint8Array(32), authorId: new Uint8Array(32),
          timestamp: Math.floor(Date.now() / 1000), difficulty: 255, nonceSpace: crypto.getRandomValues(new Uint8Array(8)) },
        profile,
        lane: { first: k, stride: ${workers} },
      });
      return worker;
    });
    await new Promise((resolve) => setTimeout(resolve, ${seconds * 1000}));
    running.forEach((worker) => worker.terminate());
    const total = attempts.reduce((a, b) => a + b, 0);
    return { attempts: total, elapsedMs: performance.now() - started, firstMs, cores: navigator.hardwareConcurrency, errors, worker: name };
  })()`;
}

interface PageResult {
  errors: string[];
  worker: string;
  attempts: number;
  elapsedMs: number;
  firstMs: number | null;
  cores: number;
}

function toMeasured(result: PageResult, workers: number): Measured {
  if (result.errors.length > 0 || result.attempts === 0) {
    throw new Error(
      `workers (${result.worker}) failed: ${result.errors.join("; ") || "no report"}`,
    );
  }
  const rate = (result.attempts / result.elapsedMs) * 1000;
  // Each worker reports after its first hash (when sharing); one hash takes workers/rate.
  const startupMs =
    workers > 1 && result.firstMs !== null
      ? Math.max(0, result.firstMs - (workers / rate) * 1000)
      : undefined;
  return startupMs === undefined ? { rate } : { rate, startupMs };
}

type Engine = (profile: Profile, workers: number) => Promise<PageResult>;

interface Row {
  profile: Profile;
  name: string;
  measured: Measured;
  /** The machine's limit measured just before and just after this row (their mean). */
  limit: number;
}

function report(rows: Row[]): void {
  const header = [
    "profile",
    "implementation",
    "hashes/s",
    "start-up",
    "s/reply",
    "s/post",
    "x limit",
  ];
  const lines = rows.map(({ profile, name, measured, limit }) => [
    profile.name,
    name,
    measured.rate.toFixed(1),
    measured.startupMs === undefined
      ? ""
      : `${measured.startupMs.toFixed(0)} ms`,
    (2 ** profile.reply / measured.rate).toFixed(2),
    (2 ** profile.post / measured.rate).toFixed(2),
    (measured.rate / limit).toFixed(2),
  ]);
  const widths = header.map((title, i) =>
    Math.max(title.length, ...lines.map((line) => line[i]!.length)),
  );
  const format = (cells: string[]) =>
    cells.map((cell, i) => cell.padEnd(widths[i]!)).join("  ");
  console.log(format(header));
  for (const line of lines) console.log(format(line));
  const figures: Figure[] = rows
    .filter((row) => !row.name.startsWith("native"))
    .map((row) => ({
      figure: `${row.profile.name}: ${row.name}`,
      ours: row.measured.rate,
      unit: "hashes/s",
      reference: {
        value: row.limit,
        name: `native, ${CORES} searches, beside it`,
      },
      ...(row.profile.name === "mainnet" &&
      row.name.startsWith("the-skarrow web view, game")
        ? {
            goal: {
              on: "ratio" as const,
              bound: "at least" as const,
              value: TARGET_RATIO,
            },
          }
        : {}),
    }));
  printSummary("Proof of work against the machine's limit", figures);
}

async function main(): Promise<void> {
  const work = mkdtempSync(join(tmpdir(), "pow-bench-"));
  const cleanup: Array<() => Promise<void> | void> = [];
  try {
    const native = join(work, "pow_native");
    execFileSync("cc", [
      "-O2",
      "-o",
      native,
      fileURLToPath(new URL("./pow_native.c", import.meta.url)),
      "-largon2",
      "-lpthread",
    ]);

    const engines: Array<[string, Engine]> = [];
    if (!nodeOnly) {
      const dist = join(work, "dist");
      await buildGame(dist);
      const { server, origin } = await serve(dist);
      cleanup.push(() => void server.close());
      const browser = await launchChromium();
      cleanup.push(() => browser.close());
      const chromium = await browser.newPage();
      await chromium.goto(`${origin}/index.html`);
      await chromium.evaluate(IN_PAGE_PREPARE);
      engines.push([
        "Chromium",
        (p, n) => chromium.evaluate(inPageMeasure(p, n)) as Promise<PageResult>,
      ]);

      const x = await startXvfb();
      cleanup.push(() => x.stop());
      const shell = await openShell(x.display, join(work, "home"));
      cleanup.push(() => shell.close());
      await shell.until("document.querySelector('.landing') !== null");
      const prepared = await shell.run(
        `const done = arguments[arguments.length - 1]; ${IN_PAGE_PREPARE}.then(done, (e) => done('error: ' + e));`,
      );
      if (typeof prepared !== "string" || prepared.startsWith("error"))
        throw new Error(`shell page: ${String(prepared)}`);
      engines.unshift([
        "the-skarrow web view",
        async (p, n) => {
          const result =
            await shell.run(`const done = arguments[arguments.length - 1];
            ${inPageMeasure(p, n)}.then(done, (e) => done('error: ' + e));`);
          if (typeof result !== "object" || result === null)
            throw new Error(String(result));
          return result as PageResult;
        },
      ]);
    }

    // Let both engines finish starting (the shell starts its node) before anything is timed.
    if (!nodeOnly) await new Promise((resolve) => setTimeout(resolve, 8000));
    const own = await loadArgon2id();
    const before = await loadArgon2Browser();
    const rows: Row[] = [];
    for (const profile of PROFILES) {
      // This machine's speed drifts by a quarter within a minute (other guests share its
      // memory), so every row is set against the limit measured just before and just after it.
      const limits = [nativeRate(native, profile, CORES).rate];
      const profileRows: Row[] = [];
      const beside = async (
        name: string,
        measure: () => Measured | Promise<Measured>,
      ): Promise<void> => {
        const measured = await measure();
        limits.push(nativeRate(native, profile, CORES).rate);
        profileRows.push({
          profile,
          name,
          measured,
          limit: (limits.at(-2)! + limits.at(-1)!) / 2,
        });
      };
      await beside("native libargon2, 1 search on 1 thread", () =>
        nativeRate(native, profile, 1),
      );
      if (profile.parallelism > 1)
        await beside(
          `native libargon2, 1 search, ${profile.parallelism} threads for ${profile.parallelism} lanes`,
          () => nativeRate(native, profile),
        );
      for (const [name, engine] of engines) {
        let cores = 1;
        await beside(`${name}, 1 worker`, async () => {
          const single = await engine(profile, 1);
          cores = single.cores;
          return toMeasured(single, 1);
        });
        const workers = powWorkerCount(cores);
        if (workers > 1)
          await beside(`${name}, game (${workers} workers)`, async () =>
            toMeasured(await engine(profile, workers), workers),
          );
        else profileRows.at(-1)!.name = `${name}, game (1 worker)`;
      }
      await beside("Node.js, game module", () => nodeRate(own, profile));
      await beside("Node.js, argon2-browser SIMD (before)", () =>
        nodeRate(before, profile),
      );
      const reference = limits.reduce((a, b) => a + b, 0) / limits.length;
      console.error(
        `${profile.name}: native limit ${limits.map((rate) => rate.toFixed(1)).join(", ")} hashes/s`,
      );
      rows.push(
        {
          profile,
          name: `native libargon2, limit (${CORES} searches, 1 thread each)`,
          measured: { rate: reference },
          limit: reference,
        },
        ...profileRows,
      );
    }
    report(rows);
  } finally {
    for (const step of cleanup.reverse()) await step();
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((error: unknown) => {
  console.error(error);
  process.exitCode = 1;
});
