// The user interface's one channel to its own node: JSON-RPC 2.0 over HTTP POST,
// the resolution of where that node is and how to authorise with it, and the
// node's identity as the player's identity. Every signature is made by the node;
// no key ever lives in the page.

import { bytesToHex, hexToBytes } from '../../client/hex.ts';
import { rpcCall, type RpcAuth } from '../../client/jsonRpc.ts';

export { rpcCall, type RpcAuth } from '../../client/jsonRpc.ts';

export interface NodeIdentity {
  publicKeyHex: string;
  address: string;
  /** Signature bytes from the node; nothing when its reply carries no signature. */
  sign(message: Uint8Array): Promise<Uint8Array | null>;
}

/** The node's default JSON-RPC address on mainnet (its peer port is 9735). */
export const DEFAULT_ENDPOINT = 'http://127.0.0.1:9736';

/** How long the page waits for a hosting parent frame to hand over the node's address. */
export const PARENT_WAIT_MS = 10_000;

/**
 * Origins whose configuration message is believed, matched on scheme and host
 * (any port). The third entry is the scheme under which the desktop shell serves
 * the page.
 */
export const ALLOWED_PARENT_ORIGINS: ReadonlyArray<{ protocol: string; hostname: string }> = [
  { protocol: 'http:', hostname: 'localhost' },
  { protocol: 'http:', hostname: '127.0.0.1' },
  { protocol: 'skarrow:', hostname: 'localhost' },
  { protocol: 'https:', hostname: 'localhost' },
];

// ---------------------------------------------------------------------------
// Resolution of the node's endpoint and authorisation

/** The desktop shell's command bridge, as it appears on the page. */
export interface ShellBridge {
  invoke(command: string): Promise<unknown>;
}

/** A page-like message source: enough of `window` for the parent-frame wait. */
export interface MessageSource {
  addEventListener(type: 'message', listener: (event: MessageEvent) => void): void;
  removeEventListener(type: 'message', listener: (event: MessageEvent) => void): void;
}

export interface ResolveEnvironment {
  bridge: ShellBridge | undefined;
  messages: MessageSource | undefined;
  pageOrigin: string | undefined;
  buildEndpoint: string | undefined;
  waitMs: number;
}

/** True when a parent frame's message may be believed. */
export function originAllowed(origin: string, pageOrigin: string | undefined): boolean {
  if (origin === '') return true;
  if (pageOrigin !== undefined && origin === pageOrigin) return true;
  let url: URL;
  try {
    url = new URL(origin);
  } catch {
    return false;
  }
  return ALLOWED_PARENT_ORIGINS.some(
    (entry) => entry.protocol === url.protocol && entry.hostname === url.hostname,
  );
}

/** Asks the shell's `get_rpc_config`; gives nothing when it fails or names no endpoint. */
export async function queryShell(bridge: ShellBridge | undefined): Promise<RpcAuth | undefined> {
  if (bridge === undefined) return undefined;
  let answer: unknown;
  try {
    answer = await bridge.invoke('get_rpc_config');
  } catch {
    return undefined;
  }
  if (answer === null || typeof answer !== 'object') return undefined;
  const { endpoint, auth } = answer as { endpoint?: unknown; auth?: unknown };
  if (typeof endpoint !== 'string' || endpoint === '') return undefined;
  return { endpoint, authHeader: typeof auth === 'string' ? auth : null };
}

/** Listens for a hosting parent frame's configuration message for at most `waitMs`. */
export function waitForParent(
  messages: MessageSource | undefined,
  pageOrigin: string | undefined,
  waitMs: number,
): Promise<RpcAuth | undefined> {
  if (messages === undefined) return Promise.resolve(undefined);
  return new Promise((resolve) => {
    const listener = (event: MessageEvent): void => {
      if (!originAllowed(typeof event.origin === 'string' ? event.origin : '', pageOrigin)) return;
      const data: unknown = event.data;
      if (data === null || typeof data !== 'object') return;
      const { type, rpcEndpoint, rpcAuth } = data as {
        type?: unknown;
        rpcEndpoint?: unknown;
        rpcAuth?: unknown;
      };
      if (type !== 'NAUTILINE_RPC_CONFIG' || typeof rpcEndpoint !== 'string' || rpcEndpoint === '') return;
      messages.removeEventListener('message', listener);
      clearTimeout(timer);
      resolve({ endpoint: rpcEndpoint, authHeader: typeof rpcAuth === 'string' ? rpcAuth : null });
    };
    const timer = setTimeout(() => {
      messages.removeEventListener('message', listener);
      resolve(undefined);
    }, waitMs);
    messages.addEventListener('message', listener);
  });
}

/** Resolution with its sources handed in; `resolveAuth` gives it the page's own. */
export async function resolveAuthFrom(env: ResolveEnvironment): Promise<RpcAuth> {
  const shell = () => queryShell(env.bridge);
  const parent = () => waitForParent(env.messages, env.pageOrigin, env.waitMs);
  const order = env.bridge !== undefined ? [shell, parent] : [parent, shell];
  for (const source of order) {
    const found = await source();
    if (found !== undefined) return found;
  }
  const configured = (env.buildEndpoint ?? '').trim();
  if (configured !== '') return { endpoint: configured, authHeader: null };
  return { endpoint: DEFAULT_ENDPOINT, authHeader: null };
}

function pageBridge(): ShellBridge | undefined {
  const candidate = (globalThis as { __SKARROW__?: unknown }).__SKARROW__;
  if (candidate === null || typeof candidate !== 'object') return undefined;
  const invoke = (candidate as { invoke?: unknown }).invoke;
  return typeof invoke === 'function' ? (candidate as ShellBridge) : undefined;
}

function buildTimeEndpoint(): string | undefined {
  const env = (import.meta as { env?: Record<string, unknown> }).env;
  const value = env?.VITE_SKARROW_RPC_ENDPOINT;
  return typeof value === 'string' ? value : undefined;
}

/** Finds the node's endpoint and authorisation. Never fails. */
export function resolveAuth(): Promise<RpcAuth> {
  const page = typeof window === 'undefined' ? undefined : window;
  return resolveAuthFrom({
    bridge: pageBridge(),
    messages: page,
    pageOrigin: page?.location?.origin,
    buildEndpoint: buildTimeEndpoint(),
    waitMs: PARENT_WAIT_MS,
  });
}

// ---------------------------------------------------------------------------
// Identity

/** Adopts the node's identity as the player's, with a signer that asks the node. */
export async function nodeIdentity(auth: RpcAuth): Promise<NodeIdentity> {
  const info = await rpcCall<Record<string, unknown> | null>(auth, 'get_identity_info', {});
  const hasIdentity = info?.has_identity;
  const publicKey = info?.public_key;
  const address = info?.address;
  if (
    hasIdentity !== true ||
    typeof publicKey !== 'string' ||
    publicKey === '' ||
    typeof address !== 'string' ||
    address === ''
  ) {
    throw new Error('Node has no identity loaded');
  }
  return {
    publicKeyHex: publicKey,
    address,
    sign: async (message: Uint8Array): Promise<Uint8Array | null> => {
      const reply = await rpcCall<{ signature?: unknown } | null>(auth, 'sign_message', {
        message: bytesToHex(message),
      });
      return signatureBytes(reply?.signature);
    },
  };
}

// A reply without a signature text signed nothing, which the signing step
// reports as such. A malformed text decodes to no bytes, and the 64-byte
// check of action signing refuses it.
function signatureBytes(signature: unknown): Uint8Array | null {
  if (typeof signature !== 'string') return null;
  try {
    return hexToBytes(signature);
  } catch {
    return new Uint8Array(0);
  }
}
