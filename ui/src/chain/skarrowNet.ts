// The game's chain layer: publishing claims and moves with proof of work and the
// node's signature, and reading the map and single claims back, already folded
// by the rules engine. Nothing is kept between calls.

import { bech32m } from '@scure/base';
import { rpcCall, type NodeIdentity, type RpcAuth } from './nodeRpc.ts';
import { bytesToHex, hexToBytes } from '../../client/hex.ts';
import {
  ActionType,
  createChallenge,
  detectNetwork,
  minePow,
  powProfile,
  solutionToRpcParams,
} from '../../client/actionPow.ts';
import { contentHashForPost, contentHashForReply, signAction } from '../../client/signAction.ts';
import { ensureSponsored } from '../../client/ensureSponsored.ts';
import { NautilineRpc } from '../../client/rpc.ts';
import {
  GAME_SPONSOR,
  SKARROW_SPACE,
  foldClaim,
  foldMap,
  parseClaimHeader,
  type ClaimHeader,
  type ClaimPostLike,
  type ClaimState,
  type MapClaim,
  type ReplyLike,
} from '../engine/skarrowEngine.ts';

const utf8 = new TextEncoder();

// ---------------------------------------------------------------------------
// Publishing

/** The compact claim header JSON, members in their fixed order. */
export function claimHeaderJson(name: string, x: number, y: number): string {
  return JSON.stringify({ v: 1, kind: 'skarrow-claim', name, x, y });
}

/** The claim post body: the name, a blank line and the header. */
export function claimPostBody(name: string, x: number, y: number): string {
  return `${name}\n\n${claimHeaderJson(name, x, y)}`;
}

/** Appends the authoring-time suffix: a space, "#", the milliseconds and "~". */
export function stampMove(moveText: string, nowMs: number): string {
  return `${moveText} #${Math.floor(nowMs)}~`;
}

// The proof-of-work members with the nonce as a JSON integer.
function powMembers(solution: Parameters<typeof solutionToRpcParams>[0]) {
  const pow = solutionToRpcParams(solution);
  return {
    pow_nonce: Number(solution.nonce),
    pow_difficulty: pow.pow_difficulty,
    pow_nonce_space: pow.pow_nonce_space,
    pow_hash: pow.pow_hash,
  };
}

/** Publishes a post; gives its content identifier. */
export async function publishPost(
  auth: RpcAuth,
  identity: NodeIdentity,
  spaceId: string,
  title: string,
  body: string,
): Promise<string> {
  const network = await detectNetwork(auth);
  const { difficulty, config } = powProfile(network, ActionType.Post);
  const author = hexToBytes(identity.publicKeyHex);
  const challenge = createChallenge(ActionType.Post, utf8.encode(`${title}\n\n${body}`), author, difficulty);
  const solution = await minePow(challenge, config);
  const pow = powMembers(solution);
  const signature = await signAction(identity.sign, {
    contentHash: contentHashForPost(title, body),
    timestamp: solution.challenge.timestamp,
  });
  const reply = await rpcCall<{ content_id?: unknown } | null>(auth, 'submit_post', {
    space_id: spaceId,
    title,
    body,
    author_id: identity.publicKeyHex,
    ...pow,
    signature,
    timestamp: solution.challenge.timestamp,
  });
  return contentIdOf('submit_post', reply);
}

/** Publishes a direct reply to `parentId`; gives its content identifier. */
export async function publishReply(
  auth: RpcAuth,
  identity: NodeIdentity,
  parentId: string,
  body: string,
): Promise<string> {
  const network = await detectNetwork(auth);
  const { difficulty, config } = powProfile(network, ActionType.Reply);
  const author = hexToBytes(identity.publicKeyHex);
  const challenge = createChallenge(ActionType.Reply, utf8.encode(body), author, difficulty);
  const solution = await minePow(challenge, config);
  const pow = powMembers(solution);
  const signature = await signAction(identity.sign, {
    contentHash: contentHashForReply(body),
    timestamp: solution.challenge.timestamp,
  });
  const reply = await rpcCall<{ content_id?: unknown } | null>(auth, 'submit_reply', {
    parent_id: parentId,
    body,
    author_id: identity.publicKeyHex,
    ...pow,
    signature,
    timestamp: solution.challenge.timestamp,
  });
  return contentIdOf('submit_reply', reply);
}

// An accepted submission always names its content; a reply without one is not
// passed on as if it were an identifier.
function contentIdOf(method: string, reply: { content_id?: unknown } | null): string {
  const id = reply?.content_id;
  if (typeof id !== 'string' || id === '') throw new Error(`${method}: reply has no content_id`);
  return id;
}

/** Founds a claim at (x, y); gives the claim id. The name is already trimmed. */
export function foundClaim(
  auth: RpcAuth,
  identity: NodeIdentity,
  name: string,
  x: number,
  y: number,
): Promise<string> {
  return publishPost(auth, identity, SKARROW_SPACE, name, claimPostBody(name, x, y));
}

/** Publishes one move on the player's claim, stamped with its authoring time (the clock's now). */
export function submitSkarrowMove(
  auth: RpcAuth,
  identity: NodeIdentity,
  claimId: string,
  moveText: string,
  now: () => number = Date.now,
): Promise<string> {
  return publishReply(auth, identity, claimId, stampMove(moveText, now()));
}

/** Makes sure the identity is sponsored by the game's sponsor for the game's space. */
export function ensureSkarrowSponsored(
  auth: RpcAuth,
  identity: NodeIdentity,
  onProgress?: (phase: string) => void,
): Promise<void> {
  const channel = NautilineRpc.fromAuth(auth, 30_000);
  return ensureSponsored(
    channel,
    { publicKeyHex: identity.publicKeyHex, sign: (message) => identity.sign(message) },
    {
      preferredSponsorHex: GAME_SPONSOR,
      strictPreferred: true,
      requiredSpaceId: SKARROW_SPACE,
      ...(onProgress !== undefined ? { onProgress } : {}),
    },
  );
}

// ---------------------------------------------------------------------------
// Reading

export const MAP_PAGE_SIZE = 500;
export const REPLY_PAGE_SIZE = 1000;

interface PostItem {
  content_id?: unknown;
  author_id?: unknown;
  body?: unknown;
  title?: unknown;
  parent_id?: unknown;
  created_at?: unknown;
}

/** The submitted body of a listed post: its stored text without the title and blank line. */
export function submittedBody(title: unknown, stored: string): string {
  if (typeof title === 'string' && title !== '' && stored.startsWith(`${title}\n\n`)) {
    return stored.slice(title.length + 2);
  }
  return stored;
}

/** The map fold's inputs from one page of `list_space_posts`. */
export function mapInputs(items: readonly unknown[]): ClaimPostLike[] {
  const inputs: ClaimPostLike[] = [];
  for (const raw of items) {
    if (raw === null || typeof raw !== 'object') continue;
    const item = raw as PostItem;
    if (item.parent_id !== null && item.parent_id !== undefined) continue;
    if (typeof item.body !== 'string') continue;
    inputs.push({
      claimId: item.content_id as string,
      owner: item.author_id as string,
      body: submittedBody(item.title, item.body),
      created_at: item.created_at as number,
    });
  }
  return inputs;
}

/** Every claim of the space's newest page of posts, folded into the map. */
export async function listClaims(auth: RpcAuth): Promise<MapClaim[]> {
  const reply = await rpcCall<{ items?: unknown } | null>(auth, 'list_space_posts', {
    space_id: SKARROW_SPACE,
    limit: MAP_PAGE_SIZE,
    offset: 0,
    sort: 'recent',
  });
  if (!Array.isArray(reply?.items)) throw new Error('list_space_posts: reply has no items list');
  return foldMap(mapInputs(reply.items));
}

export interface LoadedClaim {
  header: ClaimHeader;
  owner: string;
  state: ClaimState;
}

function toReplyLike(raw: unknown): ReplyLike {
  const item = (raw !== null && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  return {
    author_id: item.author_id as string,
    body: typeof item.body === 'string' ? item.body : null,
    content_id: item.content_id as string,
    created_at: item.created_at as number,
    block_height: typeof item.block_height === 'number' ? item.block_height : null,
  };
}

/** One claim: its header, its owner as listed, and the fold of its direct replies. */
export async function loadClaim(auth: RpcAuth, claimId: string): Promise<LoadedClaim> {
  const post = await rpcCall<{ author_id?: unknown; body?: unknown } | null>(auth, 'get_content', {
    content_id: claimId,
  });
  const header = parseClaimHeader(typeof post?.body === 'string' ? post.body : null);
  if (header === undefined) {
    throw new Error(`loadClaim: ${claimId} is not a valid skarrow claim (malformed or missing header)`);
  }
  const owner = post?.author_id as string;
  const ownerKey = addressToPubkeyHex(owner);
  const replies = await rpcCall<{ replies?: unknown } | null>(auth, 'get_replies', {
    content_id: claimId,
    limit: REPLY_PAGE_SIZE,
    depth_limit: 1,
  });
  if (!Array.isArray(replies?.replies)) throw new Error('get_replies: reply has no replies list');
  const state = foldClaim(claimId, owner, ownerKey, header, replies.replies.map(toReplyLike));
  return { header, owner, state };
}

/** Asks the node to fetch and keep a claim; the fetching goes on inside the node. */
export async function requestClaimContent(auth: RpcAuth, claimId: string): Promise<void> {
  await rpcCall(auth, 'request_content', { content_id: claimId });
}

const MAX_ADDRESS_LENGTH = 90;
const PUBKEY_PAYLOAD_BYTES = 33;

/**
 * The public key an address carries (bech32m, any human-readable part, any
 * letter case): 64 lower-case hexadecimal digits, or the empty text for
 * anything that does not decode to a version byte and a 32-byte key.
 */
export function addressToPubkeyHex(address: unknown): string {
  if (typeof address !== 'string') return '';
  const lowered = address.toLowerCase();
  if (lowered.length > MAX_ADDRESS_LENGTH) return '';
  let words: number[];
  try {
    words = bech32m.decode(lowered as `${string}1${string}`, MAX_ADDRESS_LENGTH).words;
  } catch {
    return '';
  }
  // Regroup 5-bit values into bytes, most significant bit first; leftover bits are dropped.
  const bytes: number[] = [];
  let accumulator = 0;
  let bits = 0;
  for (const word of words) {
    accumulator = ((accumulator << 5) | word) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push((accumulator >> bits) & 0xff);
    }
  }
  if (bytes.length !== PUBKEY_PAYLOAD_BYTES) return '';
  return bytesToHex(Uint8Array.from(bytes.slice(1)));
}
