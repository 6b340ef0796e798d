// The deployment's build-time settings, resolved once for every build that
// needs them (the interface bundle and the node's genesis). A value set in
// the build environment wins over the committed default; both are trimmed.
import { readFileSync } from 'node:fs';

const defaults = JSON.parse(readFileSync(new URL('./deployment.json', import.meta.url), 'utf8'));

export function resolveDeployment(env = process.env) {
  const pick = (name) => {
    const fromEnv = env[name];
    const raw = fromEnv !== undefined && fromEnv.trim() !== '' ? fromEnv : defaults[name];
    return String(raw ?? '').trim();
  };
  const resolved = { SKARROW_SPACE: pick('SKARROW_SPACE'), GAME_SPONSOR: pick('GAME_SPONSOR') };
  if (!/^[0-9a-fA-F]{64}$/.test(resolved.GAME_SPONSOR)) {
    throw new Error(`GAME_SPONSOR must be 64 hexadecimal digits, got "${resolved.GAME_SPONSOR}"`);
  }
  return resolved;
}

// `node config/deployment.mjs` prints the resolved values as JSON (CMake reads it).
if (import.meta.url === `file://${process.argv[1]}`) {
  process.stdout.write(JSON.stringify(resolveDeployment()) + '\n');
}
