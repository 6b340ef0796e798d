// The shell driven from a benchmark: an X server of its own, and the-skarrow
// launched by WebKitWebDriver in automation mode, with scripts run in its page.

import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { freePortPair } from "../ui/test/nlNode.ts";

const ROOT = fileURLToPath(new URL("..", import.meta.url));
export const SHELL =
  process.env.SKARROW_SHELL ?? join(ROOT, "build/the-skarrow");
/** A bare WebKitGTK window serving the same embedded page: the yardstick for launch and memory. */
export const BARE_WINDOW = join(
  ROOT,
  "build/bench/shell/skarrow_bench_minimal_window",
);

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function startXvfb(): Promise<{
  display: string;
  stop: () => void;
}> {
  const child = spawn(
    "/usr/bin/Xvfb",
    ["-displayfd", "1", "-screen", "0", "1400x1000x24", "-nolisten", "tcp"],
    {
      stdio: ["ignore", "pipe", "ignore"],
    },
  );
  let number = "";
  await new Promise<void>((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error("Xvfb did not start")),
      10_000,
    );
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

// ---------------------------------------------------------------------------
// The shell through WebKitWebDriver

function runtimeDir(home: string): string {
  const dir = join(home, "runtime");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  return dir;
}

// One WebKitWebDriver per window: the shell it launches takes the driver's environment.
export class WebKitDriver {
  private constructor(
    private readonly child: ChildProcess,
    private readonly base: string,
  ) {}

  static async start(display: string, home: string): Promise<WebKitDriver> {
    // A port found free: a fixed range met other drivers and servers on a shared machine.
    const port = await freePortPair();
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

  async session(binary = SHELL): Promise<Session> {
    const value = await this.call("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": { binary, args: ["--automation"] },
        },
      },
    });
    if (typeof value?.sessionId !== "string")
      throw new Error(`no session: ${JSON.stringify(value)}`);
    return new Session(this, value.sessionId);
  }

  stop(): void {
    this.child.kill("SIGTERM");
  }
}

/** Launches the shell (or another program that takes --automation) on `home` in a window of its own. */
export async function openShell(
  display: string,
  home: string,
  binary = SHELL,
): Promise<Session> {
  const driver = await WebKitDriver.start(display, home);
  return driver.session(binary);
}

export class Session {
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
    return this.driver.call("POST", `/session/${this.id}/execute/async`, {
      script,
      args: [],
    });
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
