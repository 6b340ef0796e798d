// What an idle player's polls read from its node on a large world: one minute of
// the controller's timers (own claim every 5 s, a selected claim every 10 s, the
// map every 30 s), counted in bytes of JSON-RPC bodies, sent and received. The
// single newest pages the game read before, against the reader that keeps what it
// has read and asks only for what came after its cursors.
//
//   cd ui && npx tsx ../bench/reading.bench.ts [-- --claims 5000 --history 2000 --junk 0]
//
// With --junk N the space also holds N posts that are no claims (plain words, the claim
// header's marker without a place, headers on taken ground), as a cheap flood would leave.

import { startNode } from "../ui/test/nlNode.ts";
import { rpcCall, type RpcAuth } from "../ui/src/chain/nodeRpc.ts";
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

// Polls in one minute of the controller's timers.
const OWN_POLLS = 12;
const SELECTED_POLLS = 6;
const MAP_POLLS = 2;

let bytes = 0;
const realFetch = globalThis.fetch;
globalThis.fetch = async (input, init) => {
  bytes += Buffer.byteLength(String(init?.body ?? ""));
  const response = await realFetch(input, init);
  const text = await response.text();
  bytes += Buffer.byteLength(text);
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

async function main(): Promise<void> {
  const started = Date.now();
  const node = await startNode({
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
