// Rules-engine benchmark: each fold against the one sort of its input it cannot avoid.
// Run from ui/: npx tsx ../bench/engine.bench.ts
import { performance } from "node:perf_hooks";
import {
  foldClaim,
  foldMap,
  type ClaimHeader,
  type ClaimPostLike,
  type ReplyLike,
} from "../ui/src/engine/skarrowEngine.ts";

const DAY = 86_400_000;
const T0 = 20_300 * DAY;
const OWNER = "ab".repeat(32);
const HEADER: ClaimHeader = {
  v: 1,
  kind: "skarrow-claim",
  name: "Bench",
  x: 0,
  y: 0,
};
const CLAIM = "sha256:" + "f0".repeat(32);

// Fixed-seed generator so every run measures the same input.
let seed = 0x2545f491;
function rand(): number {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return (seed >>> 0) / 0x1_0000_0000;
}
const hex64 = (lead = "") => {
  let s = lead;
  while (s.length < 64) s += Math.floor(rand() * 16).toString(16);
  return "sha256:" + s;
};

/** 1,000 owner replies over 60 days: expeditions pay for 20 structures early, then daily play. */
function claimReplies(): ReplyLike[] {
  const replies: ReplyLike[] = [];
  const add = (text: string, ms: number, id = hex64()) =>
    replies.push({
      author_id: OWNER,
      body: `${text} #${ms}~`,
      content_id: id,
      created_at: ms + 30_000,
    });
  const kinds = ["farm", "storehouse", "beacon"];
  let t = T0 + 3_600_000;
  for (let i = 0; i < 20; i++) {
    add(`expedition a${i} 1 1`, (t += 60_000), hex64("02"));
    add(`expedition b${i} 1 1`, (t += 60_000), hex64("02"));
    add(`build ${kinds[i % 3]}`, (t += 60_000));
  }
  while (replies.length < 1000) {
    const ms = T0 + Math.floor(rand() * 60 * DAY);
    const r = rand();
    if (r < 0.6) add("heartbeat", ms);
    else if (r < 0.85) add(`tend ${Math.floor(rand() * 20)}`, ms);
    else if (r < 0.95)
      add(
        `expedition t${Math.floor(rand() * 50)} ${Math.floor(rand() * 9)} 2`,
        ms,
      );
    else add("harvest", ms);
  }
  // The reading layer hands replies over in no particular order.
  for (let i = replies.length - 1; i > 0; i--) {
    const j = Math.floor(rand() * (i + 1));
    [replies[i], replies[j]] = [replies[j]!, replies[i]!];
  }
  return replies;
}

function mapPosts(): ClaimPostLike[] {
  return Array.from({ length: 500 }, (_, i) => {
    const x = Math.floor(rand() * 80) - 40;
    const y = Math.floor(rand() * 80) - 40;
    const name = `Claim ${i}`;
    return {
      claimId: hex64(),
      owner: "nl1" + i,
      body: `${name}\n\n${JSON.stringify({ v: 1, kind: "skarrow-claim", name, x, y })}`,
      created_at: T0 + Math.floor(rand() * 30 * DAY),
    };
  });
}

const byTimeThenId = (
  a: { t: number; id: string },
  b: { t: number; id: string },
) => (a.t !== b.t ? a.t - b.t : a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

/** Median time in ms of one call, over enough rounds to settle the JIT. */
function measure(fn: () => unknown, rounds = 400): number {
  for (let i = 0; i < 50; i++) fn();
  const times: number[] = [];
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    fn();
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)]!;
}

function report(label: string, foldMs: number, sortMs: number): void {
  const ratio = foldMs / sortMs;
  console.log(
    `${label.padEnd(44)} fold ${foldMs.toFixed(3).padStart(8)} ms   sort ${sortMs.toFixed(3).padStart(8)} ms   ratio ${ratio.toFixed(1)}x`,
  );
}

const replies = claimReplies();
const state = foldClaim(CLAIM, "nl1owner", OWNER, HEADER, replies);
if (state.structures.length !== 20)
  throw new Error(`expected 20 structures, got ${state.structures.length}`);
report(
  "foldClaim: 1,000 replies, 60 days, 20 structures",
  measure(() => foldClaim(CLAIM, "nl1owner", OWNER, HEADER, replies)),
  measure(() =>
    replies
      .map((r) => ({ t: r.created_at, id: r.content_id, r }))
      .sort(byTimeThenId),
  ),
);

const posts = mapPosts();
report(
  "foldMap: 500 claims",
  measure(() => foldMap(posts)),
  measure(() =>
    posts
      .map((p) => ({ t: p.created_at, id: p.claimId, p }))
      .sort(byTimeThenId),
  ),
);
