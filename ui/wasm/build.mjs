// Compiles the WebAssembly modules of this folder with Debian's clang and
// wasm-ld (packages clang and lld) when a source is newer than its module.
// Run by the interface's Vite configuration before every build and test run,
// and on its own with `node wasm/build.mjs`.

import { execFileSync } from 'node:child_process';
import process from 'node:process';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const WASM_OUT = join(here, 'out');

const MODULES = [{ source: 'argon2id.c', output: 'argon2id.wasm' }];

const FLAGS = [
  '--target=wasm32',
  '-O3',
  '-nostdlib',
  '-ffreestanding',
  '-std=c11',
  '-Wall',
  '-Wextra',
  '-Werror',
  '-Wl,--no-entry',
  '-Wl,--strip-all',
];

export function buildWasm() {
  mkdirSync(WASM_OUT, { recursive: true });
  for (const { source, output } of MODULES) {
    const from = join(here, source);
    const to = join(WASM_OUT, output);
    if (
      existsSync(to) &&
      statSync(to).mtimeMs >=
        Math.max(statSync(from).mtimeMs, statSync(fileURLToPath(import.meta.url)).mtimeMs)
    ) {
      continue;
    }
    try {
      execFileSync('clang', [...FLAGS, '-o', to, from], { stdio: ['ignore', 'inherit', 'inherit'] });
    } catch (error) {
      throw new Error(`could not compile ${source} to WebAssembly (needs clang and lld): ${error.message}`, {
        cause: error,
      });
    }
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) buildWasm();
