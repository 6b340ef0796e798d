// The sponsorship channel: a short-lived JSON-RPC client of its own, made
// afresh for each sponsorship run, with its own request numbers and a time
// limit per call.

import { base64 } from '@scure/base';
import { readRpcReply, requestEnvelope, type RpcAuth } from './jsonRpc.ts';

export interface RpcCredentials {
  username: string;
  password: string;
}

export interface NautilineRpcOptions {
  endpoint: string;
  credentials?: RpcCredentials;
  timeoutMs?: number;
}

export const DEFAULT_CALL_TIMEOUT_MS = 30_000;

/**
 * Reads user name and password out of a "Basic " header. Anything that does not
 * decode to a text with a colon after at least one character gives nothing.
 */
export function credentialsFromAuthHeader(header: string | null | undefined): RpcCredentials | undefined {
  if (typeof header !== 'string' || !header.startsWith('Basic ')) return undefined;
  let decoded: string;
  try {
    decoded = new TextDecoder('utf-8', { fatal: true }).decode(base64.decode(header.slice('Basic '.length)));
  } catch {
    return undefined;
  }
  const colon = decoded.indexOf(':');
  if (colon <= 0) return undefined;
  return { username: decoded.slice(0, colon), password: decoded.slice(colon + 1) };
}

export class NautilineRpc {
  readonly endpoint: string;
  readonly timeoutMs: number;
  private readonly credentials: RpcCredentials | undefined;
  private nextId = 1;

  constructor(options: NautilineRpcOptions) {
    this.endpoint = options.endpoint;
    this.credentials = options.credentials;
    this.timeoutMs = options.timeoutMs ?? DEFAULT_CALL_TIMEOUT_MS;
  }

  /** A channel to the same node as `auth`, with credentials from its header. */
  static fromAuth(auth: RpcAuth, timeoutMs = DEFAULT_CALL_TIMEOUT_MS): NautilineRpc {
    return new NautilineRpc({
      endpoint: auth.endpoint,
      credentials: credentialsFromAuthHeader(auth.authHeader),
      timeoutMs,
    });
  }

  async call<T = unknown>(method: string, params?: unknown): Promise<T> {
    const id = this.nextId;
    this.nextId += 1;
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    if (this.credentials !== undefined) {
      const pair = new TextEncoder().encode(`${this.credentials.username}:${this.credentials.password}`);
      headers.Authorization = `Basic ${base64.encode(pair)}`;
    }
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), this.timeoutMs);
    try {
      const response = await fetch(this.endpoint, {
        method: 'POST',
        headers,
        body: requestEnvelope(method, params, id),
        signal: controller.signal,
      });
      if (response.status < 200 || response.status > 299) {
        await response.body?.cancel().catch(() => undefined);
        throw new Error(`HTTP ${response.status}: ${response.statusText}`);
      }
      const parsed: unknown = JSON.parse(await response.text());
      return readRpcReply(parsed) as T;
    } finally {
      clearTimeout(timer);
    }
  }
}
