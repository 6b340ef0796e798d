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
  // The shared world's keepers (block keys) and the peers a node dials first, comma-separated;
  // both empty while the deployment runs no network (every node then keeps its own world).
  const list = (name) => pick(name).split(',').map((item) => item.trim()).filter(Boolean);
  const resolved = {
    SKARROW_SPACE: pick('SKARROW_SPACE'),
    GAME_SPONSOR: pick('GAME_SPONSOR'),
    NETWORK_KEEPERS: list('NETWORK_KEEPERS'),
    NETWORK_SEEDS: list('NETWORK_SEEDS'),
  };
  if (!/^[0-9a-fA-F]{64}$/.test(resolved.GAME_SPONSOR)) {
    throw new Error(`GAME_SPONSOR must be 64 hexadecimal digits, got "${resolved.GAME_SPONSOR}"`);
  }
  for (const key of resolved.NETWORK_KEEPERS) {
    if (!/^[0-9a-fA-F]{64}$/.test(key)) {
      throw new Error(`NETWORK_KEEPERS must list block keys of 64 hexadecimal digits, got "${key}"`);
    }
  }
  for (const seed of resolved.NETWORK_SEEDS) {
    if (!/^[^\s:,]+:[0-9]{1,5}$/.test(seed)) {
      throw new Error(`NETWORK_SEEDS must list HOST:PORT peers, got "${seed}"`);
    }
  }
  if (resolved.NETWORK_SEEDS.length > 0 && resolved.NETWORK_KEEPERS.length === 0) {
    throw new Error('NETWORK_SEEDS are peers of a shared world: NETWORK_KEEPERS must name its keepers');
  }
  return resolved;
}

// `node config/deployment.mjs` prints the resolved values as JSON (CMake reads it).
if (import.meta.url === `file://${process.argv[1]}`) {
  process.stdout.write(JSON.stringify(resolveDeployment()) + '\n');
}
