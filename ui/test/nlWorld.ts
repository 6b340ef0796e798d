// A shared world on the loopback interface: one etcd member, one keeper that orders the
// chain through it, and player nodes that sync from the keeper — each a real process in one
// temporary folder. Every member gets the same keeper set and approval delay, since both are
// part of the world's genesis. `stop` ends every process, and a world that fails to come up
// ends the ones it had started before it throws.

import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePortPair, nlBinary, type RunningNode } from './nlNode.ts';

export const ETCD = process.env.SKARROW_ETCD ?? '/usr/bin/etcd';

const START_MS = 15_000;
const STOP_MS = 5_000;
const POLL_MS = 100;

export interface WorldOptions {
  players: number;
  approveDelayMs: number;
}

export interface World {
  /** The player nodes; `stop` on one ends that node only. */
  players: RunningNode[];
  /** The keeper's peer address (host:port). */
  keeperPeer: string;
  /** Starts one more player node, syncing from `connect` (the keeper by default). */
  addPlayer: (connect?: string) => Promise<RunningNode>;
  /** Every member's output, for failure messages. */
  output: () => string;
  stop: () => Promise<void>;
}

/** A started process whose output is kept. */
interface Member {
  name: string;
  output: () => string;
  running: () => boolean;
  stop: () => Promise<void>;
}

function launch(name: string, command: string, args: string[], env: NodeJS.ProcessEnv): Member {
  const child: ChildProcess = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout?.on('data', (chunk: Buffer) => (log += chunk.toString()));
  child.stderr?.on('data', (chunk: Buffer) => (log += chunk.toString()));
  child.on('error', (error) => (log += `\n${error.message}`));
  const exited = new Promise<void>((resolve) => child.once('close', () => resolve()));
  const running = () => child.exitCode === null && child.signalCode === null;
  return {
    name,
    output: () => log,
    running,
    stop: async () => {
      if (!running()) return;
      child.kill('SIGTERM');
      if (await within(exited, STOP_MS)) return;
      child.kill('SIGKILL');
      await within(exited, STOP_MS);
    },
  };
}

/** Whether `done` settles within `ms`. */
async function within(done: Promise<void>, ms: number): Promise<boolean> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<boolean>((resolve) => (timer = setTimeout(() => resolve(false), ms)));
  const settled = await Promise.race([done.then(() => true), late]);
  clearTimeout(timer);
  return settled;
}

/** Polls `ready` until it holds; throws when the member exits or time runs out first. */
async function waitUntil(member: Member, what: string, ready: () => Promise<boolean> | boolean) {
  const deadline = Date.now() + START_MS;
  for (;;) {
    if (await ready()) return;
    if (!member.running()) throw new Error(`${member.name} exited before ${what}`);
    if (Date.now() > deadline) throw new Error(`${member.name}: no ${what} within ${START_MS} ms`);
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

/** Runs `nl` to completion and gives its standard output. */
function runNl(args: string[], env: NodeJS.ProcessEnv): string {
  const result = spawnSync(nlBinary(), ['--regtest', ...args], { env, encoding: 'utf8', timeout: START_MS });
  if (result.status !== 0) throw new Error(`nl ${args.join(' ')} failed: ${result.stdout}${result.stderr}`);
  return result.stdout;
}

export async function startWorld(options: WorldOptions): Promise<World> {
  if (!existsSync(nlBinary())) throw new Error(`nl not found at ${nlBinary()} (build it, or set SKARROW_NL)`);
  if (!existsSync(ETCD))
    throw new Error(`etcd not found at ${ETCD} (install etcd-server, or set SKARROW_ETCD)`);
  const root = mkdtempSync(join(tmpdir(), 'skarrow-world-'));
  const env = { ...process.env, NAUTILINE_PASSWORD: randomBytes(24).toString('hex') };
  const members: Member[] = [];
  const output = () => members.map((m) => `--- ${m.name}\n${m.output()}`).join('\n');
  let stopped = false;
  const stop = async () => {
    if (stopped) return;
    stopped = true;
    // Players first, etcd last: nothing is left waiting on a member that is already gone.
    for (const member of [...members].reverse()) await member.stop();
    rmSync(root, { recursive: true, force: true });
  };

  // Every process binds its own pair p, p + 1; pairs are taken distinct before anything binds.
  const taken = new Set<number>();
  const portPair = async () => {
    for (let attempt = 0; attempt < 20; attempt += 1) {
      const port = await freePortPair();
      if (!taken.has(port)) {
        taken.add(port);
        return port;
      }
    }
    throw new Error('no distinct free port pair');
  };

  /** An `nl` of the world (`keeper` or `node`), once its JSON-RPC files are written. */
  const startNl = async (
    name: string,
    command: string,
    extra: string[],
  ): Promise<{ node: RunningNode; member: Member; peer: string }> => {
    const base = join(root, name);
    const dataDir = `${base}-regtest`;
    runNl(['identity', 'create', '--data-dir', base], env);
    const port = await portPair();
    const member = launch(
      name,
      nlBinary(),
      ['--regtest', command, 'start', '--data-dir', base, '--listen', `127.0.0.1:${port}`, ...extra],
      env,
    );
    members.push(member);
    const addrFile = join(dataDir, '.rpc_addr');
    const cookieFile = join(dataDir, '.cookie');
    await waitUntil(member, 'JSON-RPC', () => existsSync(addrFile) && existsSync(cookieFile));
    const address = readFileSync(addrFile, 'utf8').trim();
    const cookie = readFileSync(cookieFile, 'utf8').trim();
    const node = {
      auth: {
        endpoint: `http://${address}`,
        authHeader: `Basic ${Buffer.from(`__cookie__:${cookie}`).toString('base64')}`,
      },
      dataDir,
      output: member.output,
      stop: member.stop,
    };
    return { node, member, peer: `127.0.0.1:${port}` };
  };

  try {
    const etcdPort = await portPair();
    const client = `http://127.0.0.1:${etcdPort}`;
    const peer = `http://127.0.0.1:${etcdPort + 1}`;
    // prettier-ignore
    const etcd = launch('etcd', ETCD, [
      '--name', 'm0',
      '--data-dir', join(root, 'etcd'),
      '--listen-client-urls', client,
      '--advertise-client-urls', client,
      '--listen-peer-urls', peer,
      '--initial-advertise-peer-urls', peer,
      '--initial-cluster', `m0=${peer}`,
      '--initial-cluster-state', 'new',
      '--pre-vote',
      '--heartbeat-interval', '50',
      '--election-timeout', '500',
    ], process.env);
    members.push(etcd);
    await waitUntil(etcd, 'health', async () => {
      try {
        const reply = await fetch(`${client}/health`, { signal: AbortSignal.timeout(1_000) });
        return ((await reply.json()) as { health?: string }).health === 'true';
      } catch {
        return false;
      }
    });

    const keeperKey = runNl(['keeper', 'key', '--data-dir', join(root, 'keeper')], env).split('\n')[0]!;
    if (!/^[0-9a-f]{64}$/.test(keeperKey)) throw new Error(`keeper key printed no public key: ${keeperKey}`);
    const keepersFile = join(root, 'keepers.json');
    writeFileSync(keepersFile, JSON.stringify({ keepers: [keeperKey] }));
    const worldArgs = [
      '--keepers',
      keepersFile,
      '--sponsor-approve-delay-ms',
      String(options.approveDelayMs),
    ];

    const keeper = await startNl('keeper', 'keeper', [...worldArgs, '--etcd', client]);
    // Until it leads, nothing a player submits can reach a block.
    await waitUntil(keeper.member, 'leadership', () => / leads\b/.test(keeper.member.output()));
    const players: RunningNode[] = [];
    const addPlayer = async (connect = keeper.peer) => {
      const name = `player-${players.length + 1}`;
      const player = (await startNl(name, 'node', [...worldArgs, '--connect', connect])).node;
      players.push(player);
      return player;
    };
    for (let i = 0; i < options.players; i += 1) await addPlayer();
    return { players, keeperPeer: keeper.peer, addPlayer, output, stop };
  } catch (error) {
    const log = output();
    await stop();
    throw error instanceof Error ? new Error(`${error.message}\n${log}`) : error;
  }
}
