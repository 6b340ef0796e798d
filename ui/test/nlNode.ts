// Starts a real `nl` on regtest in a temporary folder, the way the desktop shell
// does: identity create, then node start with the key password in the
// environment, then wait for `.rpc_addr` and `.cookie`.

import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { RpcAuth } from '../src/chain/nodeRpc.ts';

export function nlBinary(): string {
  const configured = process.env.SKARROW_NL;
  if (configured !== undefined && configured !== '') return configured;
  return fileURLToPath(new URL('../../build/binaries/nl', import.meta.url));
}

function portFree(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

/** A port p with p + 1 free as well (the node serves JSON-RPC on p + 1). */
export async function freePortPair(): Promise<number> {
  for (let attempt = 0; attempt < 50; attempt += 1) {
    // Below the kernel's ephemeral range (32768 and up), where outgoing connections would take
    // a probed port before the node binds it.
    const port = 20000 + 2 * Math.floor(Math.random() * 4500);
    if ((await portFree(port)) && (await portFree(port + 1))) return port;
  }
  throw new Error('no free port pair');
}

export interface RunningNode {
  auth: RpcAuth;
  dataDir: string;
  output: () => string;
  stop: () => Promise<void>;
}

export interface NodeOptions {
  approveDelayMs?: number;
  /** Simulated homesteaders added with `dev populate` before the node starts. */
  populateClaims?: number;
  /** Further `dev populate` runs, in order, before the node starts. */
  populateRuns?: ReadonlyArray<{
    claims: number;
    moves?: number;
    history?: number;
    historyDays?: number;
    junk?: number;
    approveDelayMs?: number;
  }>;
}

const POPULATE_TIMEOUT_MS = 600_000;

export async function startNode(options: NodeOptions = {}): Promise<RunningNode> {
  const binary = nlBinary();
  if (!existsSync(binary)) throw new Error(`nl not found at ${binary} (build it, or set SKARROW_NL)`);
  const root = mkdtempSync(join(tmpdir(), 'skarrow-chain-'));
  const base = join(root, 'node');
  const dataDir = `${base}-regtest`;
  const env = { ...process.env, NAUTILINE_PASSWORD: randomBytes(24).toString('hex') };
  const created = spawnSync(binary, ['--regtest', 'identity', 'create', '--data-dir', base], {
    env,
    encoding: 'utf8',
  });
  if (created.status !== 0) throw new Error(`identity create failed: ${created.stdout}${created.stderr}`);
  const runs: NonNullable<NodeOptions['populateRuns']> = [
    ...(options.populateClaims !== undefined ? [{ claims: options.populateClaims }] : []),
    ...(options.populateRuns ?? []),
  ];
  for (const run of runs) {
    const args = ['--regtest', 'dev', 'populate', '--data-dir', base, '--claims', String(run.claims)];
    if (run.moves !== undefined) args.push('--moves', String(run.moves));
    if (run.history !== undefined) args.push('--history', String(run.history));
    if (run.historyDays !== undefined) args.push('--history-days', String(run.historyDays));
    if (run.junk !== undefined) args.push('--junk', String(run.junk));
    if (run.approveDelayMs !== undefined) args.push('--sponsor-approve-delay-ms', String(run.approveDelayMs));
    const populated = spawnSync(binary, args, {
      env,
      encoding: 'utf8',
      timeout: POPULATE_TIMEOUT_MS,
      maxBuffer: 64 * 1024 * 1024,
    });
    if (populated.status !== 0) throw new Error(`populate failed: ${populated.stdout}${populated.stderr}`);
  }

  const port = await freePortPair();
  const args = ['--regtest', 'node', 'start', '--data-dir', base, '--listen', `0.0.0.0:${port}`];
  if (options.approveDelayMs !== undefined)
    args.push('--sponsor-approve-delay-ms', String(options.approveDelayMs));
  const child: ChildProcess = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout?.on('data', (chunk: Buffer) => (log += chunk.toString()));
  child.stderr?.on('data', (chunk: Buffer) => (log += chunk.toString()));
  const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()));

  const deadline = Date.now() + 15_000;
  const addrFile = join(dataDir, '.rpc_addr');
  const cookieFile = join(dataDir, '.cookie');
  while (!(existsSync(addrFile) && existsSync(cookieFile))) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`nl did not come up: ${log}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const address = readFileSync(addrFile, 'utf8').trim();
  const cookie = readFileSync(cookieFile, 'utf8').trim();
  return {
    auth: {
      endpoint: `http://${address}`,
      authHeader: `Basic ${Buffer.from(`__cookie__:${cookie}`).toString('base64')}`,
    },
    dataDir,
    output: () => log,
    stop: async () => {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}
