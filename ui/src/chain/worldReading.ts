// Reading the map and single claims from the player's node, folded by the rules
// engine over everything the chain holds. The node's listings are read on from a
// cursor in the chain's own order, page after page, so that no claim and no move
// is left out however large the world grows. A `WorldReader` keeps what it has
// read and asks only for what came after its cursors; the folds stay pure over
// the whole set, so a read on equals a read from the start.

import { bech32m } from '@scure/base';
import { rpcCall, type RpcAuth } from './nodeRpc.ts';
import { bytesToHex } from '../../client/hex.ts';
import {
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

/** Items a page of a listing asks for: the most the node gives in one answer. */
export const LISTING_PAGE_SIZE = 1000;
/** Pages one read may take before it gives up on a node that never ends its listing. */
export const MAX_PAGES_PER_READ = 100_000;
/** Claims whose replies a reader keeps between polls (the player's own and those looked at). */
export const KEPT_CLAIMS = 16;

// ---------------------------------------------------------------------------
// Listings

/** What a reader holds of one listing: every item so far, and where to read on. */
export interface Listing {
  /** The node's cursor after the last item; the empty text before the first read. */
  cursor: string;
  items: readonly unknown[];
}

export const EMPTY_LISTING: Listing = { cursor: '', items: [] };

interface PageReply {
  cursor?: unknown;
  more?: unknown;
  reset?: unknown;
  [list: string]: unknown;
}

/**
 * Reads a listing on from `from` until the node has nothing newer. A page the
 * node marks `reset` (the cursor named blocks of another chain, or blocks this one
 * no longer holds) starts the listing over, so that two worlds never mix. Gives
 * `from` itself when nothing came after its cursor.
 */
export async function readListing(
  auth: RpcAuth,
  method: string,
  params: Record<string, unknown>,
  listName: string,
  from: Listing = EMPTY_LISTING,
  pageSize: number = LISTING_PAGE_SIZE,
): Promise<Listing> {
  let cursor = from.cursor;
  let items: unknown[] | null = null; // null: nothing added to `from` yet
  for (let pages = 0; pages < MAX_PAGES_PER_READ; pages += 1) {
    const reply = await rpcCall<PageReply | null>(auth, method, {
      ...params,
      limit: pageSize,
      after: cursor,
    });
    const list = reply?.[listName];
    if (!Array.isArray(list)) throw new Error(`${method}: reply has no ${listName} list`);
    if (typeof reply?.cursor !== 'string' || reply.cursor === '') {
      throw new Error(`${method}: reply has no cursor`);
    }
    if (reply.reset === true) items = [];
    if (list.length > 0) {
      items ??= [...from.items];
      items.push(...list);
    }
    cursor = reply.cursor;
    if (reply.more !== true) {
      return items === null && cursor === from.cursor ? from : { cursor, items: items ?? from.items };
    }
  }
  throw new Error(`${method}: the listing did not end within ${MAX_PAGES_PER_READ} pages`);
}

// ---------------------------------------------------------------------------
// The map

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

/** The map fold's inputs from listed posts. */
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

const readPosts = (auth: RpcAuth, from?: Listing, pageSize?: number) =>
  readListing(auth, 'list_space_posts', { space_id: SKARROW_SPACE }, 'items', from, pageSize);

// ---------------------------------------------------------------------------
// One claim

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

// The claim post never changes once on the chain: read once, kept with its replies.
interface ClaimPost {
  header: ClaimHeader;
  owner: string;
  ownerKey: string;
}

async function readClaimPost(auth: RpcAuth, claimId: string): Promise<ClaimPost> {
  const post = await rpcCall<{ author_id?: unknown; body?: unknown } | null>(auth, 'get_content', {
    content_id: claimId,
  });
  const header = parseClaimHeader(typeof post?.body === 'string' ? post.body : null);
  if (header === undefined) {
    throw new Error(`loadClaim: ${claimId} is not a valid skarrow claim (malformed or missing header)`);
  }
  const owner = post?.author_id as string;
  return { header, owner, ownerKey: addressToPubkeyHex(owner) };
}

const readReplies = (auth: RpcAuth, claimId: string, from?: Listing, pageSize?: number) =>
  readListing(auth, 'get_replies', { content_id: claimId, depth_limit: 1 }, 'replies', from, pageSize);

function foldLoaded(claimId: string, post: ClaimPost, replies: Listing): LoadedClaim {
  const state = foldClaim(claimId, post.owner, post.ownerKey, post.header, replies.items.map(toReplyLike));
  return { header: post.header, owner: post.owner, state };
}

// ---------------------------------------------------------------------------
// Reading from the start, and reading on

/** Every claim post of the space, folded into the map. */
export async function listClaims(auth: RpcAuth): Promise<MapClaim[]> {
  return foldMap(mapInputs((await readPosts(auth)).items));
}

/** One claim: its header, its owner as listed, and the fold of all its direct replies. */
export async function loadClaim(auth: RpcAuth, claimId: string): Promise<LoadedClaim> {
  const post = await readClaimPost(auth, claimId);
  return foldLoaded(claimId, post, await readReplies(auth, claimId));
}

interface KeptClaim {
  post: ClaimPost;
  replies: Listing;
  loaded: LoadedClaim;
  /** Which read this is: of two reads that overlap, the one begun later knows more. */
  read: number;
}

/**
 * The map and claims of one node, kept between polls: each poll asks only for
 * what came after the cursors and folds again only when something came. An
 * unchanged world gives the very same map and claim objects back. What it keeps
 * belongs to one node address; another address starts over.
 */
export class WorldReader {
  private endpoint: string | null = null;
  private posts: Listing = EMPTY_LISTING;
  private map: MapClaim[] | null = null;
  private mapRead = 0;
  private readonly claims = new Map<string, KeptClaim>();
  private reads = 0;

  constructor(private readonly pageSize: number = LISTING_PAGE_SIZE) {}

  async listClaims(auth: RpcAuth): Promise<MapClaim[]> {
    this.forOne(auth);
    const read = (this.reads += 1);
    const posts = await readPosts(auth, this.posts, this.pageSize);
    if (this.endpoint !== auth.endpoint) return foldMap(mapInputs(posts.items));
    // A read begun earlier that ends later gives way to what the later one found.
    if (read < this.mapRead && this.map !== null) return this.map;
    if (posts !== this.posts || this.map === null) {
      this.posts = posts;
      this.map = foldMap(mapInputs(posts.items));
    }
    this.mapRead = read;
    return this.map;
  }

  async loadClaim(auth: RpcAuth, claimId: string): Promise<LoadedClaim> {
    this.forOne(auth);
    const read = (this.reads += 1);
    const kept = this.claims.get(claimId);
    const post = kept?.post ?? (await readClaimPost(auth, claimId));
    const replies = await readReplies(auth, claimId, kept?.replies, this.pageSize);
    if (this.endpoint !== auth.endpoint) return foldLoaded(claimId, post, replies);
    const latest = this.claims.get(claimId);
    if (latest !== undefined && latest.read > read) return latest.loaded;
    const loaded =
      kept !== undefined && replies === kept.replies ? kept.loaded : foldLoaded(claimId, post, replies);
    this.keep(claimId, { post, replies, loaded, read });
    return loaded;
  }

  private forOne(auth: RpcAuth): void {
    if (this.endpoint === auth.endpoint) return;
    this.endpoint = auth.endpoint;
    this.posts = EMPTY_LISTING;
    this.map = null;
    this.claims.clear();
  }

  // The most recently read claims are kept; the longest unread goes first.
  private keep(claimId: string, claim: KeptClaim): void {
    this.claims.delete(claimId);
    this.claims.set(claimId, claim);
    if (this.claims.size > KEPT_CLAIMS) {
      const oldest = this.claims.keys().next().value;
      if (oldest !== undefined) this.claims.delete(oldest);
    }
  }
}

// ---------------------------------------------------------------------------
// Owner addresses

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
