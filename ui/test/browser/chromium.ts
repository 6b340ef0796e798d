// Builds the harness page with Vite, serves it on the loopback interface under
// the game page's content security policy, and opens it in Debian's Chromium.

import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import react from '@vitejs/plugin-react';
import { build } from 'vite';

export const CHROMIUM = process.env.SKARROW_CHROMIUM ?? '/usr/bin/chromium';

/** A quiet, offline Chromium: without the background-networking flags it keeps reaching out. */
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

export const PAGE_POLICY = [
  "default-src 'self'",
  "script-src 'self' 'wasm-unsafe-eval'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob:",
  "connect-src 'self' http://127.0.0.1:*",
  "worker-src 'self' blob:",
].join('; ');

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.wasm': 'application/wasm',
  '.map': 'application/json',
  '.css': 'text/css; charset=utf-8',
};

/** The node address baked into the harness as the build-time endpoint. */
export const HARNESS_BUILD_ENDPOINT = 'http://127.0.0.1:4999';

export async function buildHarness(outDir: string): Promise<void> {
  const root = fileURLToPath(new URL('.', import.meta.url));
  // Vite bakes VITE_ variables of the build's environment into the page.
  const saved = process.env.VITE_SKARROW_RPC_ENDPOINT;
  process.env.VITE_SKARROW_RPC_ENDPOINT = HARNESS_BUILD_ENDPOINT;
  try {
    await buildHarnessPage(root, outDir);
  } finally {
    if (saved === undefined) delete process.env.VITE_SKARROW_RPC_ENDPOINT;
    else process.env.VITE_SKARROW_RPC_ENDPOINT = saved;
  }
}

async function buildHarnessPage(root: string, outDir: string): Promise<void> {
  await build({
    configFile: false,
    root,
    base: './',
    logLevel: 'silent',
    build: { outDir, emptyOutDir: true, assetsInlineLimit: 0, minify: true, target: 'es2022' },
    worker: { format: 'es' },
  });
}

/** Builds a page of this folder (`map-bench`, …) with React into `outDir`. */
export async function buildPage(name: string, outDir: string): Promise<void> {
  await build({
    configFile: false,
    root: fileURLToPath(new URL(`./${name}`, import.meta.url)),
    base: './',
    logLevel: 'silent',
    plugins: [react()],
    build: { outDir, emptyOutDir: true },
  });
}

/** A headless Chromium for pages served by `serve`. */
export function launchChromium(): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

/** Builds the game's own page (its real configuration) into `outDir`. */
export async function buildGame(outDir: string): Promise<void> {
  const root = fileURLToPath(new URL('../..', import.meta.url));
  await build({
    configFile: join(root, 'vite.config.ts'),
    root,
    logLevel: 'silent',
    build: { outDir, emptyOutDir: true, sourcemap: false },
  });
}

export function serve(dir: string): Promise<{ server: Server; origin: string }> {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname);
    const file = normalize(join(dir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dir + sep)) {
      response.writeHead(403).end();
      return;
    }
    try {
      if (!statSync(file).isFile()) throw new Error('not a file');
      response.writeHead(200, {
        'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': PAGE_POLICY,
      });
      response.end(readFileSync(file));
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      const port = typeof address === 'object' && address !== null ? address.port : 0;
      resolve({ server, origin: `http://127.0.0.1:${port}` });
    });
  });
}

export interface HarnessPage {
  page: Page;
  origin: string;
  /** Paths the page and its workers asked for. */
  requested: string[];
  close: () => Promise<void>;
}

/** Builds, serves and opens the harness; `close` tears all of it down. */
export async function openHarness(): Promise<HarnessPage> {
  const work = mkdtempSync(join(tmpdir(), 'skarrow-harness-'));
  const dist = join(work, 'dist');
  await buildHarness(dist);
  const { server, origin } = await serve(dist);
  let context: BrowserContext | undefined;
  try {
    context = await chromium.launchPersistentContext(join(work, 'profile'), {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_ARGS,
    });
    const requested: string[] = [];
    context.on('request', (request) => requested.push(new URL(request.url()).pathname));
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(`${origin}/index.html`);
    await page.waitForSelector('body[data-ready="1"]', { state: 'attached', timeout: 15_000 });
    const opened = context;
    return {
      page,
      origin,
      requested,
      close: async () => {
        await opened.close();
        server.close();
        rmSync(work, { recursive: true, force: true });
      },
    };
  } catch (error) {
    await context?.close();
    server.close();
    rmSync(work, { recursive: true, force: true });
    throw error;
  }
}
