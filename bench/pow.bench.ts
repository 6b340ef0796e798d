// Action proof-of-work benchmark: Argon2id hashes per second and expected
// seconds per action for each profile, for the WebAssembly build the game uses
// (in Node.js and on the real worker in Chromium), next to native libargon2 on
// one thread, measured in the same run.
//
//   cd ui && npm run bench:pow                 (all of it)
//   cd ui && npm run bench:pow -- --node-only  (skip Chromium)
//   cd ui && npm run bench:pow -- --seconds 8  (longer windows)

import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { loadArgon2idBuild } from "../ui/src/lib/argon2id.ts";
import { openHarness } from "../ui/test/browser/chromium.ts";

interface Profile {
  name: "regtest" | "mainnet";
  memoryKib: number;
  iterations: number;
  parallelism: number;
  reply: number;
  post: number;
}

const PROFILES: Profile[] = [
  {
    name: "regtest",
    memoryKib: 1024,
    iterations: 1,
    parallelism: 1,
    reply: 4,
    post: 4,
  },
  {
    name: "mainnet",
    memoryKib: 8192,
    iterations: 1,
    parallelism: 2,
    reply: 8,
    post: 10,
  },
];

const TARGET_RATIO = 0.35;

const argv = process.argv.slice(2);
const seconds =
  Number(argv[argv.indexOf("--seconds") + 1]) > 0
    ? Number(argv[argv.indexOf("--seconds") + 1])
    : 4;
const nodeOnly = argv.includes("--node-only");

function compileNative(dir: string): string {
  const binary = join(dir, "pow_native");
  const source = fileURLToPath(new URL("./pow_native.c", import.meta.url));
  execFileSync("cc", ["-O2", "-o", binary, source, "-largon2"]);
  return binary;
}

function nativeRate(binary: string, profile: Profile): number {
  const out = execFileSync(
    binary,
    [
      "rate",
      String(profile.memoryKib),
      String(profile.iterations),
      String(profile.parallelism),
      String(seconds),
    ],
    { encoding: "utf8" },
  );
  return Number(out.trim());
}

async function wasmRate(
  build: "simd" | "plain",
  profile: Profile,
): Promise<number> {
  const hasher = await loadArgon2idBuild(build);
  const input = new Uint8Array(90);
  const view = new DataView(input.buffer);
  const salt = crypto.getRandomValues(new Uint8Array(8));
  hasher.hash(
    input,
    salt,
    profile.iterations,
    profile.memoryKib,
    profile.parallelism,
  ); // grow memory first
  const started = performance.now();
  let count = 0;
  while (performance.now() - started < seconds * 1000) {
    view.setBigUint64(82, BigInt(count), false);
    hasher.hash(
      input,
      salt,
      profile.iterations,
      profile.memoryKib,
      profile.parallelism,
    );
    count += 1;
  }
  return count / ((performance.now() - started) / 1000);
}

interface Row {
  profile: Profile;
  implementation: string;
  rate: number;
  native: number;
}

function report(rows: Row[]): void {
  const header = [
    "profile",
    "implementation",
    "hashes/s",
    "x native",
    "s/reply",
    "s/post",
  ];
  const lines = rows.map((row) => [
    row.profile.name,
    row.implementation,
    row.rate.toFixed(1),
    (row.rate / row.native).toFixed(2),
    (2 ** row.profile.reply / row.rate).toFixed(2),
    (2 ** row.profile.post / row.rate).toFixed(2),
  ]);
  const widths = header.map((title, i) =>
    Math.max(title.length, ...lines.map((line) => line[i]!.length)),
  );
  const format = (cells: string[]) =>
    cells.map((cell, i) => cell.padEnd(widths[i]!)).join("  ");
  console.log(format(header));
  for (const line of lines) console.log(format(line));
  for (const row of rows) {
    if (
      row.profile.name !== "mainnet" ||
      row.implementation === "native libargon2" ||
      row.implementation.includes("plain")
    )
      continue;
    const ratio = row.rate / row.native;
    console.log(
      `${row.implementation} on mainnet: ${ratio.toFixed(2)}x native (target ${TARGET_RATIO}x) ${ratio >= TARGET_RATIO ? "met" : "NOT met"}`,
    );
  }
}

async function main(): Promise<void> {
  const dir = mkdtempSync(join(tmpdir(), "pow-bench-"));
  const harness = nodeOnly ? undefined : await openHarness();
  try {
    const native = compileNative(dir);
    const rows: Row[] = [];
    const engineBuild =
      harness === undefined
        ? undefined
        : await harness.page.evaluate("harness.build()");
    for (const profile of PROFILES) {
      // Native first and last, so a shift in machine load shows up as a spread.
      const before = nativeRate(native, profile);
      const simd = await wasmRate("simd", profile);
      const plain = await wasmRate("plain", profile);
      let chromium: number | undefined;
      if (harness !== undefined) {
        const measured = (await harness.page.evaluate(
          `harness.measure('${profile.name}', ${seconds * 1000})`,
        )) as {
          attempts: number;
          elapsedMs: number;
        };
        chromium = (measured.attempts / measured.elapsedMs) * 1000;
      }
      const after = nativeRate(native, profile);
      const reference = (before + after) / 2;
      rows.push({
        profile,
        implementation: "native libargon2",
        rate: reference,
        native: reference,
      });
      if (chromium !== undefined) {
        rows.push({
          profile,
          implementation: `chromium worker (${String(engineBuild)})`,
          rate: chromium,
          native: reference,
        });
      }
      rows.push({
        profile,
        implementation: "node.js wasm simd",
        rate: simd,
        native: reference,
      });
      rows.push({
        profile,
        implementation: "node.js wasm plain",
        rate: plain,
        native: reference,
      });
      console.error(
        `${profile.name}: native ${before.toFixed(1)} .. ${after.toFixed(1)} hashes/s`,
      );
    }
    report(rows);
  } finally {
    await harness?.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error: unknown) => {
  console.error(error);
  process.exitCode = 1;
});
