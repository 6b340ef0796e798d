import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
// @ts-expect-error plain ES module shared with the C++ build
import { resolveDeployment } from '../config/deployment.mjs';
// @ts-expect-error plain ES module, also run on its own
import { buildWasm } from './wasm/build.mjs';

// The WebAssembly modules are compiled from C before anything imports them.
buildWasm();

// The page needs the space and the sponsor only; the network's keepers and seeds are the node's.
const { SKARROW_SPACE, GAME_SPONSOR } = resolveDeployment() as {
  SKARROW_SPACE: string;
  GAME_SPONSOR: string;
};
const deployment = { SKARROW_SPACE, GAME_SPONSOR };

export default defineConfig({
  plugins: [react()],
  define: {
    __SKARROW_DEPLOYMENT__: JSON.stringify(deployment),
  },
  build: {
    outDir: process.env.SKARROW_UI_OUT ?? 'dist',
    emptyOutDir: true,
    sourcemap: true,
    assetsInlineLimit: 0,
  },
  worker: { format: 'es' },
  server: { host: '127.0.0.1', port: 5195, strictPort: true },
  test: {
    include: ['src/**/*.test.{ts,tsx}', 'client/**/*.test.ts', 'test/**/*.test.ts'],
    environment: 'node',
    testTimeout: 30_000,
  },
});
