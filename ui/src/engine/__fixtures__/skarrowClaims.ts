// Hand-written claim data shared by the engine tests: the first days of a homestead,
// a few helpers to stamp replies the way the publishing layer does.
import type { ClaimHeader, ClaimState, ReplyLike } from '../skarrowEngine.ts';

export const HOUR = 3_600_000;
export const DAY = 24 * HOUR;
/** An arbitrary founding day well after the epoch. */
export const D = 20_300;

export const OWNER_ADDRESS = 'nl1qowneraddressxxxxxxxxxxxxxxxxxxxxxxxxxxxx';
export const OWNER_PUBKEY = 'a1'.repeat(32);
export const STRANGER_PUBKEY = 'b2'.repeat(32);
export const CLAIM_ID = 'sha256:' + 'c3d4e5f6a7b8c9d0'.repeat(4);
export const HEADER: ClaimHeader = { v: 1, kind: 'skarrow-claim', name: 'Kelpwatch', x: 3, y: -2 };

/** Time in ms of day `d` (relative to D) at the given UTC hour and minute. */
export function at(d: number, hour = 0, minute = 0): number {
  return (D + d) * DAY + hour * HOUR + minute * 60_000;
}

let serial = 0;
/** A fresh content identifier; `lead` fixes its first hex digits (and so its salvage roll). */
export function cid(lead = ''): string {
  serial += 1;
  const tail = serial.toString(16).padStart(64, '0');
  return 'sha256:' + lead + tail.slice(lead.length);
}

/**
 * A move as the game sends it: the move text, a space and the authoring-time suffix.
 * The chain confirms it `lag` ms later.
 */
export function move(
  text: string,
  authoredMs: number,
  opts: { author?: string; lag?: number; contentId?: string } = {},
): ReplyLike {
  return {
    author_id: opts.author ?? OWNER_PUBKEY,
    body: `${text} #${authoredMs}~`,
    content_id: opts.contentId ?? cid(),
    created_at: authoredMs + (opts.lag ?? 40_000),
    block_height: 7,
  };
}

/** A first day of heartbeats and a farm, then a tend too early. */
export const FIRST_DAYS_REPLIES: readonly ReplyLike[] = [
  move('heartbeat', at(0, 8)),
  move('build farm', at(0, 9)),
  move('heartbeat', at(0, 12)),
  move('heartbeat', at(0, 16)),
  move('heartbeat', at(0, 20)),
  move('heartbeat', at(1, 0, 30)),
  move('tend 0', at(3, 10)),
];

const ok = (r: ReplyLike, op: string, day: number) => ({
  op,
  day: D + day,
  ms: r.created_at - 40_000,
  outcome: 'ok' as const,
  contentId: r.content_id,
  author: OWNER_PUBKEY,
});

const w = FIRST_DAYS_REPLIES as [ReplyLike, ReplyLike, ReplyLike, ReplyLike, ReplyLike, ReplyLike, ReplyLike];

export const FIRST_DAYS_STATE: ClaimState = {
  header: HEADER,
  owner: OWNER_ADDRESS,
  claimId: CLAIM_ID,
  salvage: 10,
  biomass: 3,
  capSalvage: 40,
  capBiomass: 40,
  structures: [{ kind: 'farm', integrity: 8, builtDay: D, ruined: false }],
  brightness: 'DARK',
  heartbeatDays: { [D]: 4, [D + 1]: 1 },
  lastDay: D + 3,
  glow: 0,
  moves: [
    ok(w[0], 'heartbeat', 0),
    ok(w[1], 'build', 0),
    ok(w[2], 'heartbeat', 0),
    ok(w[3], 'heartbeat', 0),
    ok(w[4], 'heartbeat', 0),
    ok(w[5], 'heartbeat', 1),
    { ...ok(w[6], 'tend', 3), outcome: 'rejected-unaffordable' },
  ],
  expeditionDays: {},
};

/** The same claim projected to day D+5. */
export const FIRST_DAYS_PROJECTION_NOW = at(5, 13);
export const FIRST_DAYS_PROJECTION = {
  biomass: 5,
  salvage: 10,
  structures: [{ kind: 'farm', integrity: 0, builtDay: D, ruined: true }],
  brightness: 'DARK',
};
