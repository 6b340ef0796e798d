// JSON-RPC 2.0 over HTTP POST to a node: the request envelope, the reading of a
// reply, and one call. Everything of the chain client that talks to a node
// goes through here.

export interface RpcAuth {
  /** The JSON-RPC address exactly as received; requests go to it unchanged. */
  endpoint: string;
  /** A complete `Authorization` value, sent as is; null or empty sends none. */
  authHeader: string | null;
}

// One counter for every request of the interface; taken once per send, never reset.
let requestCounter = 0;

function nextRequestId(): number {
  requestCounter += 1;
  return requestCounter;
}

interface RpcReply {
  result?: unknown;
  error?: { code?: unknown; message?: unknown } | null;
}

/** Builds the compact request envelope with its members in the fixed order. */
export function requestEnvelope(method: string, params: unknown, id: number): string {
  return JSON.stringify({ jsonrpc: '2.0', method, params: params === undefined ? {} : params, id });
}

/** Reads a JSON-RPC reply body: the `error` member wins over any `result`. */
export function readRpcReply(reply: unknown): unknown {
  const envelope = (reply !== null && typeof reply === 'object' ? reply : {}) as RpcReply;
  if (envelope.error !== undefined && envelope.error !== null) {
    throw new Error(`RPC Error ${String(envelope.error.code)}: ${String(envelope.error.message)}`);
  }
  return envelope.result;
}

/** Sends one request and gives the reply's `result`. No time limit of its own. */
export async function rpcCall<T = unknown>(auth: RpcAuth, method: string, params?: unknown): Promise<T> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (typeof auth.authHeader === 'string' && auth.authHeader !== '') {
    headers.Authorization = auth.authHeader;
  }
  const body = requestEnvelope(method, params, nextRequestId());
  const response = await fetch(auth.endpoint, { method: 'POST', headers, body });
  if (response.status < 200 || response.status > 299) {
    let text: string;
    try {
      text = await response.text();
    } catch {
      text = '';
    }
    const base = `HTTP ${response.status}: ${response.statusText}`;
    throw new Error(text === '' ? base : `${base} - ${text}`);
  }
  const parsed: unknown = JSON.parse(await response.text());
  return readRpcReply(parsed) as T;
}
