// The game's chain layer: publishing claims and moves with proof of work and the
// node's signature. Reading the map and single claims back, already folded by the
// rules engine, is worldReading's.

import { rpcCall, type NodeIdentity, type RpcAuth } from './nodeRpc.ts';
import { hexToBytes } from '../../client/hex.ts';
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
import { GAME_SPONSOR, SKARROW_SPACE } from '../engine/skarrowEngine.ts';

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

/** Asks the node to fetch and keep a claim; the fetching goes on inside the node. */
export async function requestClaimContent(auth: RpcAuth, claimId: string): Promise<void> {
  await rpcCall(auth, 'request_content', { content_id: claimId });
}

// ---------------------------------------------------------------------------
// Reading lives in its own module; these names stay reachable from here.

export {
  addressToPubkeyHex,
  listClaims,
  loadClaim,
  mapInputs,
  submittedBody,
  type LoadedClaim,
} from './worldReading.ts';
