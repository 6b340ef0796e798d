// The Skarrow's rules engine: claim and move formats, the claim fold, the map fold,
// expedition range and the forward projection.
//
// Every function here is pure and total: no clock, no I/O, no randomness, and no
// input makes one throw. All amounts are integers in half-units, so two players
// folding the same chain data get the same state to the last bit.

import { DEPLOYMENT_SPACE, DEPLOYMENT_SPONSOR } from './deployment.ts';

// ---------------------------------------------------------------------------
// Constants (amounts in half-units unless noted)

export const START_SALVAGE = 20;
export const COST_FARM = 10;
export const COST_STOREHOUSE = 16;
export const COST_BEACON = 12;
export const CAP_BASE = 40;
export const CAP_PER_STOREHOUSE = 40;
export const INTEGRITY_MAX = 20;
export const DECAY_LIT = 1;
export const DECAY_BASE = 2;
export const DECAY_DARK = 4;
export const YIELD_LIT = 4;
export const YIELD_DIM = 2;
export const YIELD_DARK = 1;
export const TEND_COST = 4;
/** Accepted heartbeats per claim per UTC day (whole count). */
export const HB_CAP_PER_DAY = 6;
/** Heartbeats in the seven-day window needed for LIT (whole count). */
export const LIT_MIN = 25;
/** Heartbeats in the seven-day window needed for DIM (whole count). */
export const DIM_MIN = 8;
/** Expedition reach with no beacon, in whole map units (Chebyshev). */
export const EXPEDITION_BASE_RANGE = 6;
/** Added reach per standing beacon, in whole map units. */
export const RANGE_PER_BEACON = 4;
/** Least Chebyshev distance between a new claim and every earlier accepted claim. */
export const CLAIM_MIN_SPACING = 2;
/** Glow per standing structure per banked LIT day (whole glow). */
export const GLOW_PER_STRUCTURE_LIT_DAY = 1;
/** Largest accepted gap, either direction, between a move's authoring time and its chain time (48 h). */
export const MS_TOLERANCE = 172_800_000;

const DAY_MS = 86_400_000;

/** The chain space all claims live in (build-time setting). */
export const SKARROW_SPACE: string = DEPLOYMENT_SPACE;
/** Public key (64 hex digits) of the node that sponsors new players (build-time setting). */
export const GAME_SPONSOR: string = DEPLOYMENT_SPONSOR;

// ---------------------------------------------------------------------------
// Value types

export type StructureKind = 'farm' | 'storehouse' | 'beacon';

export type Brightness = 'LIT' | 'DIM' | 'DARK';

export type MoveOutcome =
  | 'ok'
  | 'rejected-unaffordable'
  | 'rejected-capped'
  | 'rejected-unknown-structure'
  | 'rejected-ruined'
  | 'rejected-out-of-range'
  | 'rejected-day-gate'
  | 'rejected-malformed'
  | 'rejected-self'
  | 'rejected-foreign';

/** One reply as the reading layer hands it over. */
export interface ReplyLike {
  /** The reply author's identity in the hexadecimal public-key form. */
  author_id: string;
  body?: string | null;
  content_id: string;
  /** Chain creation time, ms since the epoch. */
  created_at: number;
  /** Carried along; never read by the engine. */
  block_height?: number | null;
}

export interface ClaimHeader {
  v: 1;
  kind: 'skarrow-claim';
  name: string;
  x: number;
  y: number;
}

export interface Structure {
  kind: StructureKind;
  /** Half-units, 0 to INTEGRITY_MAX. */
  integrity: number;
  builtDay: number;
  ruined: boolean;
}

export interface FoldedMove {
  op: string;
  day: number;
  ms: number;
  outcome: MoveOutcome;
  contentId: string;
  author: string;
}

export interface ClaimState {
  header: ClaimHeader;
  owner: string;
  claimId: string;
  salvage: number;
  biomass: number;
  capSalvage: number;
  capBiomass: number;
  structures: Structure[];
  brightness: Brightness;
  heartbeatDays: Record<number, number>;
  lastDay: number;
  glow: number;
  moves: FoldedMove[];
  expeditionDays: Record<string, number>;
}

/** One claim post as the map fold receives it. */
export interface ClaimPostLike {
  claimId: string;
  owner: string;
  body?: string | null;
  created_at: number;
}

export interface MapClaim {
  claimId: string;
  owner: string;
  header: ClaimHeader;
  ms: number;
  accepted: boolean;
}

export interface Projection {
  biomass: number;
  salvage: number;
  structures: Structure[];
  brightness: Brightness;
}

/** A reply body that reads as a move. */
export type ParsedMove =
  | { verb: 'heartbeat' }
  | { verb: 'harvest' }
  | { verb: 'build'; kind: StructureKind }
  | { verb: 'tend'; index: number }
  | { verb: 'expedition'; target: string; tx: number; ty: number };

// ---------------------------------------------------------------------------
// Small shared helpers

const hasOwn = (obj: object, key: PropertyKey): boolean => Object.prototype.hasOwnProperty.call(obj, key);

// Plain character (UTF-16 code unit) order, the collation used for every tie-break.
function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

const asText = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

/** UTC day number of a time in ms (rounds toward minus infinity). */
export function utcDay(ms: number): number {
  return Math.floor(ms / DAY_MS) + 0;
}

/** Chebyshev distance, the only distance the game knows. */
export function chebyshev(x1: number, y1: number, x2: number, y2: number): number {
  return Math.max(Math.abs(x1 - x2), Math.abs(y1 - y2));
}

/** Brightness of a day from the heartbeats of that day and the six before it. */
export function brightnessOn(heartbeatDays: Readonly<Record<number, number>>, day: number): Brightness {
  let sum = 0;
  for (let d = day - 6; d <= day; d++) {
    const count = heartbeatDays[d];
    if (count !== undefined) sum += count;
  }
  return sum >= LIT_MIN ? 'LIT' : sum >= DIM_MIN ? 'DIM' : 'DARK';
}

function hexDigitValue(code: number): number {
  if (code >= 48 && code <= 57) return code - 48; // 0-9
  if (code >= 97 && code <= 102) return code - 87; // a-f
  if (code >= 65 && code <= 70) return code - 55; // A-F
  return -1;
}

/** The 1-to-3 salvage roll every observer derives from an expedition reply's own identifier. */
export function salvageRoll(contentId: string): number {
  const id = asText(contentId) ?? '';
  const colon = id.indexOf(':');
  const rest = colon < 0 ? id : id.slice(colon + 1);
  const first = rest.length > 0 ? hexDigitValue(rest.charCodeAt(0)) : -1;
  let value = 0;
  if (first >= 0) {
    const second = rest.length > 1 ? hexDigitValue(rest.charCodeAt(1)) : -1;
    value = second >= 0 ? first * 16 + second : first;
  }
  return 1 + (value % 3);
}

/** The authoring time of the first `#<digits>~` in a body, if any. */
export function embeddedMs(body: string | null | undefined): number | undefined {
  const text = asText(body);
  if (text === undefined) return undefined;
  let from = 0;
  for (;;) {
    const hash = text.indexOf('#', from);
    if (hash < 0) return undefined;
    let end = hash + 1;
    while (end < text.length) {
      const code = text.charCodeAt(end);
      if (code < 48 || code > 57) break;
      end++;
    }
    if (end > hash + 1 && text.charCodeAt(end) === 126 /* ~ */) {
      const value = Number(text.slice(hash + 1, end));
      return Number.isFinite(value) ? value : undefined;
    }
    // The digits after this sign hold no '#', so the next candidate starts past them.
    from = end > hash + 1 ? end : hash + 1;
  }
}

// ---------------------------------------------------------------------------
// Claim header

/** Reads a claim post body's JSON header; nothing when it is not a valid header. */
export function parseClaimHeader(body: string | null | undefined): ClaimHeader | undefined {
  const text = asText(body);
  if (text === undefined || text === '') return undefined;
  const gap = text.indexOf('\n\n');
  const json = gap < 0 ? text : text.slice(gap + 2);
  let value: unknown;
  try {
    value = JSON.parse(json);
  } catch {
    return undefined;
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return undefined;
  const obj = value as Record<string, unknown>;
  const { v, kind, name, x, y } = obj;
  if (v !== 1 || kind !== 'skarrow-claim' || typeof name !== 'string') return undefined;
  if (typeof x !== 'number' || !Number.isInteger(x)) return undefined;
  if (typeof y !== 'number' || !Number.isInteger(y)) return undefined;
  // `+ 0` turns a written -0 into 0.
  return { v: 1, kind: 'skarrow-claim', name, x: x + 0, y: y + 0 };
}

// ---------------------------------------------------------------------------
// Move grammar

// Space, tab, LF, CR, VT, FF, NBSP, the other Zs characters, LS, PS and the BOM.
function isWhiteSpace(code: number): boolean {
  if (code <= 32) return code === 32 || (code >= 9 && code <= 13);
  if (code < 0xa0) return false;
  return (
    code === 0xa0 ||
    code === 0x1680 ||
    (code >= 0x2000 && code <= 0x200a) ||
    code === 0x2028 ||
    code === 0x2029 ||
    code === 0x202f ||
    code === 0x205f ||
    code === 0x3000 ||
    code === 0xfeff
  );
}

interface TokenCursor {
  readonly text: string;
  pos: number;
}

// The next white-space-separated token, read only when asked for, so a body's tail costs nothing.
function nextToken(cursor: TokenCursor): string | undefined {
  const { text } = cursor;
  const n = text.length;
  let i = cursor.pos;
  while (i < n && isWhiteSpace(text.charCodeAt(i))) i++;
  if (i >= n) {
    cursor.pos = n;
    return undefined;
  }
  const start = i;
  while (i < n && !isWhiteSpace(text.charCodeAt(i))) i++;
  cursor.pos = i;
  return text.slice(start, i);
}

/** The first `limit` white-space-separated tokens of a body (fewer when it has fewer). */
export function moveTokens(body: string | null | undefined, limit = Infinity): string[] {
  const cursor: TokenCursor = { text: asText(body) ?? '', pos: 0 };
  const tokens: string[] = [];
  while (tokens.length < limit) {
    const token = nextToken(cursor);
    if (token === undefined) break;
    tokens.push(token);
  }
  return tokens;
}

const DECIMAL_NUMERAL = /^[+-]?(\d+)(?:\.(\d*))?(?:[eE]([+-]?\d+))?$/;
const PREFIXED_NUMERAL = /^0(?:[xX][0-9a-fA-F]+|[oO][0-7]+|[bB][01]+)$/;

/**
 * The value of a whole-number token, or nothing. Accepts a signed decimal numeral with
 * optional fraction and exponent whose value is exactly whole (judged on the digits, not
 * on a rounded float), or an unsigned 0x/0o/0b integer. -0 reads as 0. A whole numeral
 * too large for a double reads as +/-Infinity, which no structure index or map distance
 * can satisfy.
 */
export function parseWholeNumber(token: string | null | undefined): number | undefined {
  const text = asText(token);
  if (text === undefined) return undefined;
  if (PREFIXED_NUMERAL.test(text)) return Number(text);
  const m = DECIMAL_NUMERAL.exec(text);
  if (m === null) return undefined;
  const fraction = m[2] ?? '';
  const exponent = m[3] === undefined ? 0 : Number(m[3]);
  const digits = (m[1] ?? '') + fraction;
  let last = digits.length - 1;
  while (last >= 0 && digits.charCodeAt(last) === 48) last--;
  if (last >= 0) {
    // value = significant digits x 10^(exponent - fraction length + trailing zeros)
    const trailingZeros = digits.length - 1 - last;
    if (exponent - fraction.length + trailingZeros < 0) return undefined;
  }
  return Number(text) + 0;
}

function structureKindOf(token: string | undefined): StructureKind | undefined {
  return token === 'farm' || token === 'storehouse' || token === 'beacon' ? token : undefined;
}

/** Reads a reply body by the move grammar; nothing when it is malformed. */
export function parseMove(body: string | null | undefined): ParsedMove | undefined {
  const cursor: TokenCursor = { text: asText(body) ?? '', pos: 0 };
  switch (nextToken(cursor)) {
    case 'heartbeat':
      return { verb: 'heartbeat' };
    case 'harvest':
      return { verb: 'harvest' };
    case 'build': {
      const kind = structureKindOf(nextToken(cursor));
      return kind === undefined ? undefined : { verb: 'build', kind };
    }
    case 'tend': {
      const index = parseWholeNumber(nextToken(cursor));
      return index === undefined ? undefined : { verb: 'tend', index };
    }
    case 'expedition': {
      const target = nextToken(cursor);
      const tx = parseWholeNumber(nextToken(cursor));
      const ty = parseWholeNumber(nextToken(cursor));
      if (target === undefined || tx === undefined || ty === undefined) return undefined;
      return { verb: 'expedition', target, tx, ty };
    }
    default:
      return undefined;
  }
}

/**
 * The move text of a move, words joined by single spaces, numbers in decimal; parseMove reads
 * it back unchanged. The authoring-time suffix is the publisher's to add.
 */
export function formatMove(move: ParsedMove): string {
  switch (move.verb) {
    case 'heartbeat':
    case 'harvest':
      return move.verb;
    case 'build':
      return `build ${move.kind}`;
    case 'tend':
      return `tend ${move.index}`;
    case 'expedition':
      return `expedition ${move.target} ${move.tx} ${move.ty}`;
  }
}

/** How an expedition names its target: the text after the first colon, cut to 16 characters. */
export function targetPrefix(claimId: string): string {
  const colon = claimId.indexOf(':');
  return (colon < 0 ? claimId : claimId.slice(colon + 1)).slice(0, 16);
}

// ---------------------------------------------------------------------------
// Claim fold

function capFor(structures: readonly Structure[]): number {
  let storehouses = 0;
  for (const s of structures) if (!s.ruined && s.kind === 'storehouse') storehouses++;
  return CAP_BASE + CAP_PER_STOREHOUSE * storehouses;
}

function yieldOf(b: Brightness): number {
  return b === 'LIT' ? YIELD_LIT : b === 'DIM' ? YIELD_DIM : YIELD_DARK;
}

function decayOf(b: Brightness): number {
  return b === 'LIT' ? DECAY_LIT : b === 'DIM' ? DECAY_BASE : DECAY_DARK;
}

function costOf(kind: StructureKind): number {
  return kind === 'farm' ? COST_FARM : kind === 'storehouse' ? COST_STOREHOUSE : COST_BEACON;
}

/** Number of structures of a kind that are not ruined. */
export function aliveCount(state: Pick<ClaimState, 'structures'>, kind: StructureKind): number {
  let count = 0;
  for (const s of state.structures) if (!s.ruined && s.kind === kind) count++;
  return count;
}

/** Expedition reach in whole map units from the state's standing beacons. */
export function expeditionRange(state: Pick<ClaimState, 'structures'>): number {
  return EXPEDITION_BASE_RANGE + RANGE_PER_BEACON * aliveCount(state, 'beacon');
}

interface DayResult {
  biomass: number;
  glow: number;
  brightness: Brightness;
}

// Banks one day: yield (under the cap as it stood before the day's decay), decay, glow.
// Changes the given structures in place.
function advanceDay(
  day: number,
  structures: Structure[],
  heartbeatDays: Readonly<Record<number, number>>,
  biomass: number,
  glow: number,
): DayResult {
  const b = brightnessOn(heartbeatDays, day);
  let farms = 0;
  for (const s of structures) if (!s.ruined && s.kind === 'farm') farms++;
  const total = yieldOf(b) * farms;
  if (total > 0) {
    const cap = capFor(structures);
    biomass = Math.max(biomass, Math.min(cap, biomass + total));
  }
  const decay = decayOf(b);
  let standing = 0;
  for (const s of structures) {
    if (s.ruined) continue;
    s.integrity -= decay;
    if (s.integrity <= 0) {
      s.integrity = 0;
      s.ruined = true;
    } else {
      standing++;
    }
  }
  if (b === 'LIT') glow += GLOW_PER_STRUCTURE_LIT_DAY * standing;
  return { biomass, glow, brightness: b };
}

/** A move's effective time: its authoring time when within tolerance of the chain time. */
function effectiveMs(reply: ReplyLike): number {
  const embedded = embeddedMs(reply.body);
  if (embedded !== undefined && Math.abs(embedded - reply.created_at) <= MS_TOLERANCE) return embedded;
  return reply.created_at;
}

interface SortedReply {
  reply: ReplyLike;
  ms: number;
  body: string | undefined;
  index: number;
}

// Effective time, then identifier. Replies that share both (only a forged or duplicated
// identifier can) are further ordered by author, chain time and body so the result never
// depends on the input order; input order is the last resort for truly identical records.
function compareReplies(a: SortedReply, b: SortedReply): number {
  if (a.ms !== b.ms) return a.ms < b.ms ? -1 : 1;
  return (
    compareText(a.reply.content_id, b.reply.content_id) ||
    compareText(a.reply.author_id, b.reply.author_id) ||
    (a.reply.created_at === b.reply.created_at ? 0 : a.reply.created_at < b.reply.created_at ? -1 : 1) ||
    compareOptionalText(a.body, b.body) ||
    a.index - b.index
  );
}

function compareOptionalText(a: string | undefined, b: string | undefined): number {
  if (a === b) return 0;
  if (a === undefined) return -1;
  if (b === undefined) return 1;
  return compareText(a, b);
}

function setRecord(record: Record<string, number>, key: string, value: number): void {
  // defineProperty keeps a target such as "__proto__" an ordinary own entry.
  Object.defineProperty(record, key, { value, writable: true, enumerable: true, configurable: true });
}

const SHA256_PREFIX = 'sha256:';

/** Folds one claim's own replies, in any order, into its state. */
export function foldClaim(
  claimId: string,
  ownerAddress: string,
  ownerPubkeyHex: string,
  header: ClaimHeader,
  replies: readonly ReplyLike[],
): ClaimState {
  const sorted: SortedReply[] = replies.map((reply, index) => ({
    reply,
    ms: effectiveMs(reply),
    body: asText(reply.body),
    index,
  }));
  sorted.sort(compareReplies);

  const ownText = asText(claimId) ?? '';
  const ownId = ownText.startsWith(SHA256_PREFIX) ? ownText.slice(SHA256_PREFIX.length) : ownText;
  let salvage = START_SALVAGE;
  let biomass = 0;
  const structures: Structure[] = [];
  const heartbeatDays: Record<number, number> = {};
  let lastDay: number | undefined;
  let glow = 0;
  let brightness: Brightness = 'DARK';
  const moves: FoldedMove[] = [];
  const expeditionDays: Record<string, number> = {};

  for (const { reply, ms, body } of sorted) {
    const day = utcDay(ms);
    if (lastDay === undefined) {
      lastDay = day;
      brightness = brightnessOn(heartbeatDays, day);
    } else if (day > lastDay) {
      for (let d = lastDay + 1; d <= day; d++) {
        const banked = advanceDay(d, structures, heartbeatDays, biomass, glow);
        biomass = banked.biomass;
        glow = banked.glow;
        brightness = banked.brightness;
      }
      lastDay = day;
    }

    const isOwner =
      reply.author_id === ownerAddress || (ownerPubkeyHex !== '' && reply.author_id === ownerPubkeyHex);
    const move = parseMove(body);
    const op = move !== undefined ? move.verb : (moveTokens(body, 1)[0] ?? 'malformed');
    let outcome: MoveOutcome;

    if (!isOwner) {
      outcome = 'rejected-foreign';
    } else if (move === undefined) {
      outcome = 'rejected-malformed';
    } else {
      switch (move.verb) {
        case 'heartbeat': {
          const count = heartbeatDays[day] ?? 0;
          if (count < HB_CAP_PER_DAY) {
            heartbeatDays[day] = count + 1;
            outcome = 'ok';
          } else {
            outcome = 'rejected-capped';
          }
          break;
        }
        case 'harvest':
          outcome = 'ok';
          break;
        case 'build': {
          const cost = costOf(move.kind);
          if (salvage < cost) {
            outcome = 'rejected-unaffordable';
          } else {
            salvage -= cost;
            structures.push({ kind: move.kind, integrity: INTEGRITY_MAX, builtDay: day, ruined: false });
            outcome = 'ok';
          }
          break;
        }
        case 'tend': {
          const target =
            move.index >= 0 && move.index < structures.length ? structures[move.index] : undefined;
          if (target === undefined) {
            outcome = 'rejected-unknown-structure';
          } else if (target.ruined) {
            outcome = 'rejected-ruined';
          } else if (biomass < TEND_COST) {
            outcome = 'rejected-unaffordable';
          } else {
            biomass -= TEND_COST;
            target.integrity = INTEGRITY_MAX;
            outcome = 'ok';
          }
          break;
        }
        case 'expedition': {
          if (ownId.startsWith(move.target)) {
            outcome = 'rejected-self';
          } else if (hasOwn(expeditionDays, move.target) && expeditionDays[move.target] === day) {
            outcome = 'rejected-day-gate';
          } else if (chebyshev(header.x, header.y, move.tx, move.ty) > expeditionRange({ structures })) {
            outcome = 'rejected-out-of-range';
          } else {
            const gain = 2 * salvageRoll(reply.content_id);
            salvage = Math.max(salvage, Math.min(capFor(structures), salvage + gain));
            setRecord(expeditionDays, move.target, day);
            outcome = 'ok';
          }
          break;
        }
      }
    }

    moves.push({ op, day, ms, outcome, contentId: reply.content_id, author: reply.author_id });
  }

  const cap = capFor(structures);
  return {
    header: { ...header },
    owner: ownerAddress,
    claimId,
    salvage,
    biomass,
    capSalvage: cap,
    capBiomass: cap,
    structures,
    brightness,
    heartbeatDays,
    lastDay: lastDay ?? 0,
    glow,
    moves,
    expeditionDays,
  };
}

// ---------------------------------------------------------------------------
// Map fold, projection

/** Decides which claim posts stand on the map: spacing enforced in chain-time order. */
export function foldMap(claims: readonly ClaimPostLike[]): MapClaim[] {
  const sorted = claims.map((post, index) => ({ post, index }));
  sorted.sort((a, b) => {
    const ta = a.post.created_at;
    const tb = b.post.created_at;
    if (ta !== tb) return ta < tb ? -1 : 1;
    return (
      compareText(a.post.claimId, b.post.claimId) ||
      compareText(a.post.owner, b.post.owner) ||
      compareOptionalText(asText(a.post.body), asText(b.post.body)) ||
      a.index - b.index
    );
  });

  // Accepted claims by point. With a spacing of 2 a claim can only be too close to one on its
  // own point or the eight around it, so each test is nine lookups, not a scan of the map.
  const accepted = new Map<number, Map<number, ClaimHeader>>(); // x -> y -> header
  const tooClose = (header: ClaimHeader): boolean => {
    for (let dx = -1; dx <= 1; dx++) {
      const column = accepted.get(header.x + dx);
      if (column === undefined) continue;
      for (let dy = -1; dy <= 1; dy++) {
        const other = column.get(header.y + dy);
        if (other !== undefined && chebyshev(header.x, header.y, other.x, other.y) < CLAIM_MIN_SPACING)
          return true;
      }
    }
    return false;
  };
  const result: MapClaim[] = [];
  for (const { post } of sorted) {
    const header = parseClaimHeader(post.body);
    if (header === undefined) {
      result.push({
        claimId: post.claimId,
        owner: post.owner,
        header: { v: 1, kind: 'skarrow-claim', name: '', x: 0, y: 0 },
        ms: post.created_at,
        accepted: false,
      });
      continue;
    }
    const open = !tooClose(header);
    if (open) {
      const column = accepted.get(header.x);
      if (column === undefined) accepted.set(header.x, new Map([[header.y, header]]));
      else column.set(header.y, header);
    }
    result.push({ claimId: post.claimId, owner: post.owner, header, ms: post.created_at, accepted: open });
  }
  return result;
}

/** Banks the days due since the state's last day on copies, to show the present. */
export function project(state: ClaimState, nowMs: number): Projection {
  const today = utcDay(nowMs);
  const structures: Structure[] = state.structures.map((s) => ({
    kind: s.kind,
    integrity: s.integrity,
    builtDay: s.builtDay,
    ruined: s.ruined,
  }));
  let biomass = state.biomass;
  let brightness = state.brightness;
  let glow = state.glow;
  for (let d = state.lastDay + 1; d <= today; d++) {
    const banked = advanceDay(d, structures, state.heartbeatDays, biomass, glow);
    biomass = banked.biomass;
    glow = banked.glow;
    brightness = banked.brightness;
  }
  return { biomass, salvage: state.salvage, structures, brightness };
}
