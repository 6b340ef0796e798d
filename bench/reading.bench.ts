// What an idle player's polls read from its node on a large world: one minute of
// the controller's timers (own claim every 5 s, a selected claim every 10 s, the
// map every 30 s), counted in bytes of JSON-RPC bodies, sent and received. The
// single newest pages the game read before, against the reader that keeps what it
// has read and asks only for what came after its cursors.
//
//   cd ui && npx tsx ../bench/reading.bench.ts [-- --claims 5000 --history 2000 --junk 0
//                                                  --movers 100 --minutes 3]
//
// With --junk N the space also holds N posts that are no claims (plain words, the claim
// header's marker without a place, headers on taken ground), as a cheap flood would leave.
// Then steady play: --movers other players (keys of their own, claims of their own) each
// make a move every 10 minutes, submitted on the node between the player's polls at that
// rate, over --minutes minutes of the timers; the selected claim is one of theirs.

import { generateKeyPairSync, sign } from "node:crypto";
import { startNode } from "../ui/test/nlNode.ts";
import {
  rpcCall,
  type NodeIdentity,
  type RpcAuth,
} from "../ui/src/chain/nodeRpc.ts";
import {
  ensureSkarrowSponsored,
  foundClaim,
  submitSkarrowMove,
} from "../ui/src/chain/skarrowNet.ts";
import { WorldReader } from "../ui/src/chain/worldReading.ts";
import { SKARROW_SPACE } from "../ui/src/engine/skarrowEngine.ts";
import { printSummary, type Figure } from "./summary.ts";

const arg = (name: string, fallback: number): number => {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 ? Number(process.argv[at + 1]) : fallback;
};
const CLAIMS = arg("claims", 5_000);
const HISTORY = arg("history", 2_000);
const JUNK = arg("junk", 0);
const MOVERS = arg("movers", 100);
const MINUTES = arg("minutes", 3);

// Polls in one minute of the controller's timers.
const OWN_POLLS = 12;
const SELECTED_POLLS = 6;
const MAP_POLLS = 2;
const MINUTE_MS = 60_000;
const OWN_POLL_MS = MINUTE_MS / OWN_POLLS;
const SELECTED_POLL_MS = MINUTE_MS / SELECTED_POLLS;
const MAP_POLL_MS = MINUTE_MS / MAP_POLLS;
/** Each other player moves once in this time. */
const MOVE_EVERY_MS = 10 * MINUTE_MS;
/** The other players' claims, on ground of their own far from the populated rings. */
const MOVER_GROUND = 5_000;
const MOVER_SPACING = 3;

let bytes = 0;
// Off while the other players submit: only the player's own reading is counted.
let counting = true;
const realFetch = globalThis.fetch;
globalThis.fetch = async (input, init) => {
  if (counting) bytes += Buffer.byteLength(String(init?.body ?? ""));
  const response = await realFetch(input, init);
  const text = await response.text();
  if (counting) bytes += Buffer.byteLength(text);
  return new Response(text, {
    status: response.status,
    statusText: response.statusText,
  });
};

async function counted(work: () => Promise<unknown>): Promise<number> {
  const before = bytes;
  await work();
  return bytes - before;
}

// The reading the game did before: the 500 newest posts, and the 1,000 newest replies after
// the claim post, every time.
const singlePages = {
  listClaims: (auth: RpcAuth) =>
    rpcCall(auth, "list_space_posts", {
      space_id: SKARROW_SPACE,
      limit: 500,
      offset: 0,
      sort: "recent",
    }),
  loadClaim: async (auth: RpcAuth, claimId: string) => {
    await rpcCall(auth, "get_content", { content_id: claimId });
    await rpcCall(auth, "get_replies", {
      content_id: claimId,
      limit: 1000,
      depth_limit: 1,
    });
  },
};

type Reading = {
  listClaims: (auth: RpcAuth) => Promise<unknown>;
  loadClaim: (auth: RpcAuth, claimId: string) => Promise<unknown>;
};

async function minute(
  reading: Reading,
  auth: RpcAuth,
  own: string,
  selected: string,
): Promise<number> {
  return counted(async () => {
    for (let i = 0; i < OWN_POLLS; i += 1) await reading.loadClaim(auth, own);
    for (let i = 0; i < SELECTED_POLLS; i += 1)
      await reading.loadClaim(auth, selected);
    for (let i = 0; i < MAP_POLLS; i += 1) await reading.listClaims(auth);
  });
}

/** Another player: a key of its own, signing here as its node would. */
function player(): NodeIdentity {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const raw = publicKey.export({ format: "der", type: "spki" }).subarray(-32);
  return {
    publicKeyHex: raw.toString("hex"),
    address: "",
    sign: async (message) => new Uint8Array(sign(null, message, privateKey)),
  };
}

async function uncounted<T>(work: () => Promise<T>): Promise<T> {
  counting = false;
  try {
    return await work();
  } finally {
    counting = true;
  }
}

interface Mover {
  identity: NodeIdentity;
  claim: string;
}

async function foundMovers(auth: RpcAuth): Promise<Mover[]> {
  return uncounted(() =>
    Promise.all(
      Array.from({ length: MOVERS }, async (_, i) => {
        const identity = player();
        await ensureSkarrowSponsored(auth, identity);
        const claim = await foundClaim(
          auth,
          identity,
          `Mover ${i}`,
          MOVER_GROUND + MOVER_SPACING * i,
          MOVER_GROUND,
        );
        return { identity, claim };
      }),
    ),
  );
}

/**
 * Minutes of steady play: the player's timers as they fall in each minute, and between
 * them the other players' moves at their rate (each in turn, the selected claim's owner
 * first). Gives the bytes the player read in each minute.
 */
async function steadyPlay(
  reader: Reading,
  auth: RpcAuth,
  own: string,
  movers: readonly Mover[],
): Promise<number[]> {
  type Event = { at: number; run: () => Promise<unknown> };
  const selected = movers[0]!.claim;
  const moveGap = MOVE_EVERY_MS / movers.length;
  let turn = 0;
  const perMinute: number[] = [];
  for (let minute = 0; minute < MINUTES; minute += 1) {
    const events: Event[] = [];
    for (let t = 0; t < MINUTE_MS; t += OWN_POLL_MS)
      events.push({ at: t, run: () => reader.loadClaim(auth, own) });
    for (let t = 0; t < MINUTE_MS; t += SELECTED_POLL_MS)
      events.push({ at: t + 1, run: () => reader.loadClaim(auth, selected) });
    for (let t = 0; t < MINUTE_MS; t += MAP_POLL_MS)
      events.push({ at: t + 2, run: () => reader.listClaims(auth) });
    for (let t = 0; t < MINUTE_MS; t += moveGap) {
      const mover = movers[turn % movers.length]!;
      turn += 1;
      events.push({
        at: t + 3,
        run: () =>
          uncounted(() =>
            submitSkarrowMove(auth, mover.identity, mover.claim, "heartbeat"),
          ),
      });
    }
    events.sort((a, b) => a.at - b.at);
    perMinute.push(
      await counted(async () => {
        for (const event of events) await event.run();
      }),
    );
  }
  return perMinute;
}

async function main(): Promise<void> {
  const started = Date.now();
  const node = await startNode({
    approveDelayMs: 0,
    populateRuns: [
      { claims: 1, history: HISTORY, approveDelayMs: 0 },
      // Moves are replies, never in the map's listing: the other claims need none here.
      { claims: CLAIMS - 1, moves: 0, junk: JUNK, approveDelayMs: 0 },
    ],
  });
  try {
    console.log(
      `world of ${CLAIMS} claims and ${JUNK} other posts made in ${((Date.now() - started) / 1000).toFixed(0)} s`,
    );
    const oldest = await rpcCall<{ items: Array<{ content_id: string }> }>(
      node.auth,
      "list_space_posts",
      {
        space_id: SKARROW_SPACE,
        limit: 2,
        sort: "oldest",
      },
    );
    const own = oldest.items[0]!.content_id;
    const selected = oldest.items[1]!.content_id;

    const before = await minute(singlePages, node.auth, own, selected);
    const reader = new WorldReader();
    const firstAt = Date.now();
    const first = await counted(async () => {
      await reader.listClaims(node.auth);
      await reader.loadClaim(node.auth, own);
      await reader.loadClaim(node.auth, selected);
    });
    const firstMs = Date.now() - firstAt;
    const foldAt = performance.now();
    await new WorldReader().listClaims(node.auth);
    const fullMapMs = performance.now() - foldAt;
    const heap = process.memoryUsage().heapUsed;
    const after = await minute(reader, node.auth, own, selected);
    const mapPoll = await counted(() => reader.listClaims(node.auth));
    const singleMapPoll = await counted(() =>
      singlePages.listClaims(node.auth),
    );
    const foundAt = Date.now();
    const movers = await foundMovers(node.auth);
    console.log(
      `${MOVERS} other players sponsored and founded in ${((Date.now() - foundAt) / 1000).toFixed(0)} s`,
    );
    // Their claims are read once, as a poll after they came would read them.
    await reader.listClaims(node.auth);
    await reader.loadClaim(node.auth, movers[0]!.claim);
    const steady = await steadyPlay(reader, node.auth, own, movers);
    const steadyMean = steady.reduce((a, b) => a + b, 0) / steady.length;
    const steadyMapPoll = await counted(() => reader.listClaims(node.auth));
    const figures: Figure[] = [
      {
        figure: `idle player's reading a minute (${CLAIMS} claims, ${JUNK} other posts, own claim of ${HISTORY} replies)`,
        ours: after / 1024,
        unit: "KB",
        reference: {
          value: before / 1024,
          name: "single newest pages, read again at each poll",
        },
        goal: { on: "ours", bound: "at most", value: 50 },
      },
      {
        figure: "map poll of an unchanged world",
        ours: mapPoll / 1024,
        unit: "KB",
        reference: {
          value: singleMapPoll / 1024,
          name: "the 500 newest posts",
        },
        goal: { on: "ours", bound: "at most", value: 1 },
        digits: 2,
      },
      {
        figure: `steady play a minute, mean of ${MINUTES} (${MOVERS} others moving every 10 min; most ${(Math.max(...steady) / 1024).toFixed(1)} KB)`,
        ours: steadyMean / 1024,
        unit: "KB",
        reference: {
          value: before / 1024,
          name: "single newest pages, idle",
        },
        goal: { on: "ours", bound: "at most", value: 50 },
      },
      {
        figure: "map poll of a world where only moves came",
        ours: steadyMapPoll / 1024,
        unit: "KB",
        goal: { on: "ours", bound: "at most", value: 1 },
        digits: 2,
      },
      {
        figure: "first read: the whole map, the own and a selected claim",
        ours: first / 1024,
        unit: "KB",
        digits: 0,
      },
      { figure: "first read's time", ours: firstMs, unit: "ms", digits: 0 },
      {
        figure: "a whole map read and folded from the start",
        ours: fullMapMs,
        unit: "ms",
        digits: 0,
      },
      {
        figure:
          "heap with the reader's world kept (posts and two claims' replies)",
        ours: heap / 1024 / 1024,
        unit: "MB",
        digits: 0,
      },
    ];
    printSummary("Reading an idle world", figures);
  } finally {
    await node.stop();
  }
}

main().catch((error: unknown) => {
  console.error(error);
  process.exitCode = 1;
});
