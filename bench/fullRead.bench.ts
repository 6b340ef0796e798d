// Whether the game's reading of a large shared world is the whole world: every block
// read from a keeper's peer port (`/peer/v1/blocks`), its items taken apart here
// (identifiers from the work input, chain times from the block, owners as addresses)
// and the map folded by a spacing check of its own, against the game's `listClaims`
// and `loadClaim` through a player node's JSON-RPC. Each claim's replies as read
// here are folded by the rules engine and compared with the game's claim fold field
// by field: what differs is then the reading, not the rules.
//
//   build/bench/nl/nl_world_bench --grown 200000 --claims 10000 --players 1000 \
//     --history 5000 --hold /tmp/world.json &
//   cd ui && npx tsx ../bench/fullRead.bench.ts -- --world /tmp/world.json
//
// The held world's file names the keeper's peer address and the player node's RPC.

import { readFileSync } from "node:fs";
import { isDeepStrictEqual } from "node:util";
import { createHash } from "node:crypto";
import type { RpcAuth } from "../ui/src/chain/nodeRpc.ts";
import { rpcCall } from "../ui/src/chain/nodeRpc.ts";
import { listClaims, loadClaim } from "../ui/src/chain/worldReading.ts";
import {
  SKARROW_SPACE,
  foldClaim,
  type ReplyLike,
} from "../ui/src/engine/skarrowEngine.ts";
import { printSummary, type Figure } from "./summary.ts";

const worldFile = process.argv[process.argv.indexOf("--world") + 1];
if (process.argv.indexOf("--world") < 0 || worldFile === undefined) {
  throw new Error(
    "usage: fullRead.bench.ts --world FILE (from nl_world_bench --grown … --hold FILE)",
  );
}
const held = JSON.parse(readFileSync(worldFile, "utf8")) as {
  peer: string;
  rpc: string;
  cookie: string;
};
const auth: RpcAuth = {
  endpoint: held.rpc,
  authHeader: `Basic ${Buffer.from(`__cookie__:${held.cookie}`).toString("base64")}`,
};

/** Claims loaded through the game's `loadClaim` at once. */
const LOAD_CONCURRENCY = 4;
const MOST_BLOCK_ANSWERS = 1_000_000;
const ACTION_TYPE = { post: 2, reply: 3 } as const;
const ADDRESS_PREFIX = "nlrt";
const MIN_SPACING = 2;

const hex = (bytes: Uint8Array) => Buffer.from(bytes).toString("hex");
const sha256 = (bytes: Uint8Array) =>
  new Uint8Array(createHash("sha256").update(bytes).digest());

// ---------------------------------------------------------------------------
// Every block, from the peer protocol

interface Block {
  height: number;
  time: number;
  items: Array<Record<string, unknown>>;
}

async function genesisOf(): Promise<string> {
  const page = await rpcCall<{ cursor: string }>(auth, "list_space_posts", {
    space_id: SKARROW_SPACE,
    after: "",
    limit: 0,
  });
  return page.cursor.split(":")[0]!;
}

async function everyBlock(genesis: string): Promise<Block[]> {
  const blocks: Block[] = [];
  for (let answers = 0; answers < MOST_BLOCK_ANSWERS; answers += 1) {
    const reply = await fetch(
      `http://${held.peer}/peer/v1/blocks?from=${blocks.length + 1}`,
      {
        headers: { "Nautiline-Genesis": genesis },
      },
    );
    if (!reply.ok)
      throw new Error(`blocks from ${blocks.length + 1}: HTTP ${reply.status}`);
    const page = (await reply.json()) as Block[];
    if (page.length === 0) return blocks;
    for (const block of page) {
      if (block.height !== blocks.length + 1)
        throw new Error(`block ${block.height} out of order`);
      blocks.push(block);
    }
  }
  throw new Error("the chain did not end");
}

// ---------------------------------------------------------------------------
// Items taken apart

interface Post {
  claimId: string;
  owner: string;
  ownerKey: string;
  body: string;
  createdAt: number;
  space: string;
}

// The 90-byte work input: action type, content hash, author, timestamp and difficulty,
// nonce space, then the nonce; the identifier is its SHA-256.
function contentId(
  type: number,
  content: Uint8Array,
  item: Record<string, unknown>,
): string {
  const input = new Uint8Array(90);
  const view = new DataView(input.buffer);
  input[0] = type;
  input.set(content, 1);
  input.set(Buffer.from(String(item.author_id), "hex"), 33);
  view.setBigUint64(65, BigInt(item.timestamp as number));
  input[73] = item.pow_difficulty as number;
  input.set(Buffer.from(String(item.pow_nonce_space), "hex"), 74);
  view.setBigUint64(82, BigInt(item.pow_nonce as number));
  return `sha256:${hex(sha256(input))}`;
}

// Owners are listed as bech32m (BIP-350) addresses of the version byte 0 and the key.
const BECH32_ALPHABET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
const BECH32M_CONSTANT = 0x2bc830a3;

function polymod(values: readonly number[]): number {
  const generators = [
    0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3,
  ];
  let check = 1;
  for (const value of values) {
    const top = check >>> 25;
    check = (((check & 0x1ffffff) << 5) ^ value) >>> 0;
    for (let i = 0; i < 5; i += 1)
      if ((top >>> i) & 1) check = (check ^ generators[i]!) >>> 0;
  }
  return check;
}

function address(keyHex: string): string {
  const payload = [0, ...Buffer.from(keyHex, "hex")];
  const words: number[] = [];
  let accumulator = 0;
  let bits = 0;
  for (const byte of payload) {
    accumulator = (accumulator << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      words.push((accumulator >>> bits) & 31);
    }
  }
  if (bits > 0) words.push((accumulator << (5 - bits)) & 31);
  const expanded = [
    ...[...ADDRESS_PREFIX].map((c) => c.charCodeAt(0) >> 5),
    0,
    ...[...ADDRESS_PREFIX].map((c) => c.charCodeAt(0) & 31),
  ];
  const mod =
    polymod([...expanded, ...words, 0, 0, 0, 0, 0, 0]) ^ BECH32M_CONSTANT;
  const checksum = Array.from(
    { length: 6 },
    (_, i) => (mod >>> (5 * (5 - i))) & 31,
  );
  return `${ADDRESS_PREFIX}1${[...words, ...checksum].map((w) => BECH32_ALPHABET[w]).join("")}`;
}

function takeApart(blocks: readonly Block[]) {
  const posts: Post[] = [];
  const replies = new Map<string, ReplyLike[]>();
  let items = 0;
  for (const block of blocks) {
    block.items.forEach((item, position) => {
      items += 1;
      const createdAt = block.time + position;
      const body = String(item.body);
      if (item.type === "post") {
        const title = String(item.title);
        const id = contentId(
          ACTION_TYPE.post,
          sha256(Buffer.from(`${title}\n\n${body}`)),
          item,
        );
        posts.push({
          claimId: id,
          owner: address(String(item.author_id)),
          ownerKey: String(item.author_id).toLowerCase(),
          body,
          createdAt,
          space: String(item.space_id),
        });
      } else if (item.type === "reply") {
        const id = contentId(
          ACTION_TYPE.reply,
          sha256(Buffer.from(body)),
          item,
        );
        const parent = String(item.parent_id);
        const list = replies.get(parent) ?? [];
        list.push({
          author_id: String(item.author_id).toLowerCase(),
          body,
          content_id: id,
          created_at: createdAt,
          block_height: block.height,
        });
        replies.set(parent, list);
      }
    });
  }
  return { posts, replies, items };
}

// ---------------------------------------------------------------------------
// The map, folded here: in chain order, a claim stands when no claim standing
// before it lies nearer than the spacing (Chebyshev), checked against all of them.

interface Placed {
  claimId: string;
  owner: string;
  ownerKey: string;
  name: string;
  x: number;
  y: number;
  ms: number;
  accepted: boolean;
}

function header(
  body: string,
): { name: string; x: number; y: number } | undefined {
  try {
    const value = JSON.parse(body.slice(body.indexOf("\n\n") + 2)) as Record<
      string,
      unknown
    >;
    const { v, kind, name, x, y } = value;
    if (v !== 1 || kind !== "skarrow-claim" || typeof name !== "string")
      return undefined;
    if (!Number.isInteger(x) || !Number.isInteger(y)) return undefined;
    return { name, x: x as number, y: y as number };
  } catch {
    return undefined;
  }
}

function foldMapHere(posts: readonly Post[]): Placed[] {
  const standing: Placed[] = [];
  const all: Placed[] = [];
  for (const post of posts) {
    if (post.space !== SKARROW_SPACE) continue;
    const h = header(post.body);
    const placed: Placed = {
      claimId: post.claimId,
      owner: post.owner,
      ownerKey: post.ownerKey,
      name: h?.name ?? "",
      x: h?.x ?? 0,
      y: h?.y ?? 0,
      ms: post.createdAt,
      accepted: false,
    };
    if (h !== undefined) {
      placed.accepted = standing.every(
        (other) =>
          Math.max(Math.abs(other.x - h.x), Math.abs(other.y - h.y)) >=
          MIN_SPACING,
      );
      if (placed.accepted) standing.push(placed);
    }
    all.push(placed);
  }
  return all;
}

// ---------------------------------------------------------------------------

async function main(): Promise<void> {
  const genesis = await genesisOf();
  let at = performance.now();
  const blocks = await everyBlock(genesis);
  const blocksMs = performance.now() - at;
  const { posts, replies, items } = takeApart(blocks);
  const map = foldMapHere(posts);
  console.log(
    `${blocks.length} blocks, ${items} items read from the peer port in ${(blocksMs / 1000).toFixed(1)} s`,
  );

  at = performance.now();
  const game = await listClaims(auth);
  const listMs = performance.now() - at;
  const gameById = new Map(game.map((c) => [c.claimId, c]));
  let mapDiffers = 0;
  for (const here of map) {
    const theirs = gameById.get(here.claimId);
    const same =
      theirs !== undefined &&
      theirs.owner === here.owner &&
      theirs.ms === here.ms &&
      theirs.accepted === here.accepted &&
      (!here.accepted ||
        (theirs.header.name === here.name &&
          theirs.header.x === here.x &&
          theirs.header.y === here.y));
    if (!same && mapDiffers++ < 5) console.log("map differs:", here, theirs);
  }
  mapDiffers += Math.max(0, game.length - map.length);

  // Every claim through loadClaim, compared with the engine's fold of the replies read here.
  // Every claim with a header, standing or not: a refused claim still has a homestead to show.
  const withHeader = new Set(
    posts.filter((p) => header(p.body) !== undefined).map((p) => p.claimId),
  );
  const claims = map.filter((c) => withHeader.has(c.claimId));
  let claimsDiffer = 0;
  let repliesCounted = 0;
  let historyReplies = 0;
  let next = 0;
  at = performance.now();
  await Promise.all(
    Array.from({ length: LOAD_CONCURRENCY }, async () => {
      for (let i = next++; i < claims.length; i = next++) {
        const claim = claims[i]!;
        const own = replies.get(claim.claimId) ?? [];
        const loaded = await loadClaim(auth, claim.claimId);
        const expected = foldClaim(
          claim.claimId,
          claim.owner,
          claim.ownerKey,
          {
            v: 1,
            kind: "skarrow-claim",
            name: claim.name,
            x: claim.x,
            y: claim.y,
          },
          own,
        );
        repliesCounted += own.length;
        historyReplies = Math.max(historyReplies, loaded.state.moves.length);
        const same =
          loaded.owner === claim.owner &&
          loaded.state.moves.length === own.length &&
          isDeepStrictEqual(loaded.state, expected);
        if (!same && claimsDiffer++ < 5) {
          console.log(
            "claim differs:",
            claim.claimId,
            loaded.state.moves.length,
            own.length,
          );
        }
      }
    }),
  );
  const loadMs = performance.now() - at;
  const accepted = map.filter((c) => c.accepted).length;

  const figures: Figure[] = [
    {
      figure: `blocks read from the peer port (${items} items)`,
      ours: blocks.length,
      unit: "",
      digits: 0,
    },
    {
      figure: "claim posts in the space (standing)",
      ours: map.length,
      unit: `(${accepted})`,
      digits: 0,
    },
    {
      figure: "map entries that differ from the full read",
      ours: mapDiffers,
      unit: "",
      digits: 0,
      goal: { on: "ours", bound: "at most", value: 0 },
    },
    {
      figure: `claims loaded whose fold differs (${claims.length} claims, ${repliesCounted} replies)`,
      ours: claimsDiffer,
      unit: "",
      digits: 0,
      goal: { on: "ours", bound: "at most", value: 0 },
    },
    {
      figure: "moves folded on the claim of the longest history",
      ours: historyReplies,
      unit: "",
      digits: 0,
    },
    {
      figure: "the game's listClaims of the whole map",
      ours: listMs,
      unit: "ms",
      digits: 0,
    },
    {
      figure: "the game's loadClaim of every claim",
      ours: loadMs / 1000,
      unit: "s",
      digits: 1,
    },
  ];
  printSummary("The whole world, read twice", figures);
  if (mapDiffers > 0 || claimsDiffer > 0) process.exitCode = 1;
}

main().catch((error: unknown) => {
  console.error(error);
  process.exitCode = 1;
});
