// The player's words, all in one place: every line, label and tooltip the game
// shows, grouped by where the player meets it. Numbers come from the engine's
// constants when the text is built, never written into the words themselves;
// a text with a value in it is a function of that value.
//
// A line with bold parts is a `Rich` list: plain strings and `{ bold }` parts,
// drawn by the `RichText` view.

import {
  CAP_BASE,
  CAP_PER_STOREHOUSE,
  CLAIM_MIN_SPACING,
  COST_FARM,
  DECAY_BASE,
  DECAY_DARK,
  DECAY_LIT,
  DIM_MIN,
  EXPEDITION_BASE_RANGE,
  GLOW_PER_STRUCTURE_LIT_DAY,
  HB_CAP_PER_DAY,
  LIT_MIN,
  RANGE_PER_BEACON,
  START_SALVAGE,
  TEND_COST,
  YIELD_DARK,
  YIELD_DIM,
  YIELD_LIT,
  type Brightness,
  type MoveOutcome,
  type StructureKind,
} from '../engine/skarrowEngine.ts';
import { half } from '../lib/display.ts';

/** A line with bold parts. */
export type Rich = readonly (string | { bold: string })[];

export const TITLE = '🏮 The Skarrow';

/** The card buttons that retire a note. */
export const GOT_IT = 'Got it';

/** After a claim's other facts, on the map's tooltip and the selected-claim panel. */
export const unitsAway = (distance: number) => ` · ${distance} units away`;

// ---------------------------------------------------------------------------
// Boot

export const BOOT = {
  landingLine: 'Homestead the lightless seafloor. While The Skarrow runs, your lantern burns.',
  play: 'Play',
  landingFine: 'No account, no cloud — your key lives on this machine.',
  findingLantern: 'Finding your lantern…',
  identityQuiet:
    'The deep is quiet — no lantern answers. If you opened The Skarrow from the launcher, make sure Nautiline is running. Still listening…',
  identitySlow: 'the lantern is slow to answer…',
  checkingAccess: 'Checking your access…',
  sponsorshipFailed: 'sponsorship failed',
  sponsorFailure: 'First light is slow to catch — try again shortly.',
  tryAgain: 'Try again',
  kindlingFine: 'Kindling takes a minute — once, then never again.',
  kindlingTrail: 'Kindling',
  /** The kindling trail's steps, in order. */
  kindleSteps: ['reaching the deep', 'kindling your lantern', 'first light'],
  bloom: 'Your lantern takes.',
  charting: 'Charting the skarrow…',
  loadingHomestead: 'Loading your homestead…',
} as const;

// ---------------------------------------------------------------------------
// The header and banners

export const HEADER = {
  connected: 'connected',
  adrift: 'adrift — reconnecting…',
  muteTitle: (muted: boolean) => (muted ? 'Unmute the deep' : 'Mute the deep'),
  muteLabel: (muted: boolean) => (muted ? 'Unmute ambient sound' : 'Mute ambient sound'),
  howToPlay: '? how to play',
} as const;

/** Fallbacks for failures that carry no message of their own. */
export const FAILURES = {
  depthsFlicker: 'the depths flicker — reconnecting…',
  foundFailed: 'the ground would not hold — try again',
  moveFailed: 'the depths swallowed that signal — try again',
} as const;

// ---------------------------------------------------------------------------
// Founding

export const FOUNDING = {
  title: 'Found your homestead',
  namePrompt: 'Name your claim',
  pickSpot: 'Click the map to choose a spot.',
  /** The chosen spot, "(x, y)", and whether it may be founded. */
  spot: (spot: { x: number; y: number }, clear: boolean) =>
    `(${spot.x}, ${spot.y}) — ${clear ? 'clear ground' : 'too close'}`,
  settle: 'Settle near the lights, or claim the dark.',
  found: 'Found claim',
  takesMoments: 'Takes a few moments.',
  waitsForWorld: 'Founding waits until your lantern holds the whole world.',
} as const;

/** The node still gathering the world, under the boot screens and in the founding panel. */
export const CATCHING_UP = {
  listening: 'Listening for the keepers of the world…',
  drifting: 'The world is still drifting down to your lantern…',
  blocks: (height: string, signedHeight: string) => `${height} of ${signedHeight} blocks`,
} as const;

// ---------------------------------------------------------------------------
// The map

export const MAP = {
  hint: (founding: boolean) =>
    founding
      ? 'Drag to look around · click dark ground to place your homestead'
      : 'Drag to look around · click a lantern to visit it',
  /** A distant light's tooltip; the distance as the map writes it. */
  distantLight: (name: string, distance: string) => `${name} — ${distance} units away`,
  pin: (name: string, x: number, y: number) => `${name} (${x}, ${y})`,
  unknownTier: 'unknown',
} as const;

// ---------------------------------------------------------------------------
// Moves: the status line while one is sent, and the fold's verdicts on it

/** Flavour lines shown under a submission's label, one chosen at random. */
export const FLAVOR = {
  heartbeat: ['The current carries your signal upward…', 'Your lantern flares once, unseen in the dark…'],
  build: ['The seafloor accepts new stone…', 'Kelp roots test the silt…'],
  tend: ['Old timbers take a fresh seal…'],
  expedition: ["Your beacon's light finds a stranger's claim…"],
  found: ['A light blooms in the lightless deep…'],
  harvest: ['The kelp gives up what it grew…'],
} as const satisfies Record<string, readonly string[]>;

export const MOVE_LABELS = {
  found: 'Founding your homestead',
  heartbeat: 'Your lantern signals into the deep',
  harvest: 'Settling the harvest',
  tend: 'Tending the structure',
  expedition: 'Sending an expedition',
  'build farm': 'Building the kelp farm',
  'build storehouse': 'Building the storehouse',
  'build beacon': 'Raising the beacon',
} as const;

/** The player's words for the fold's verdict on their own move; accepted moves say nothing. */
export const OUTCOME_MESSAGES: Partial<Record<MoveOutcome, string>> = {
  'rejected-unaffordable': 'Not enough in your stores.',
  'rejected-capped': `Your lantern already signaled ${HB_CAP_PER_DAY} times today.`,
  'rejected-ruined': "Ruins can't be tended — build anew.",
  'rejected-unknown-structure': "There's no such structure to tend.",
  'rejected-out-of-range': "That claim lies beyond your beacon's reach.",
  'rejected-day-gate': 'Already visited today.',
  'rejected-malformed': 'That signal was lost in the dark.',
};

/** Why the expedition button is off. */
export const EXPEDITION_REASONS = {
  ownClaim: 'you already hold this ground',
  outOfReach: (dist: number, range: number) => `out of reach (${dist} > ${range}) — build a beacon`,
  visitedToday: 'visited today — return tomorrow',
} as const;

/** The notice when a structure falls to ruin. */
export const ruinNotice = (label: string) => `the abyss takes the ${label}`;

/** The one-time note on the first change of tier, rising or falling. */
export function tierChangeNote(rising: boolean, after: Brightness): string {
  return rising
    ? `Brighter — farms yield ${half(after === 'LIT' ? YIELD_LIT : YIELD_DIM)}/day now.`
    : 'Dimmer — the abyss wears faster.';
}

// ---------------------------------------------------------------------------
// The homestead rail

export interface StructureWords {
  /** The name on cards, rows and the sheet. */
  name: string;
  /** The plain name inside a sentence (notices). */
  label: string;
  /** The build card's second line. */
  blurb: string;
  /** The sheet's line after the price. */
  explanation: string;
}

export const STRUCTURE_WORDS: Readonly<Record<StructureKind, StructureWords>> = {
  farm: {
    name: 'Kelp farm',
    label: 'kelp farm',
    blurb: 'yields biomass each day',
    explanation: 'grows biomass daily. Brighter = more.',
  },
  storehouse: {
    name: 'Storehouse',
    label: 'storehouse',
    blurb: 'raises both caps',
    explanation: `both caps +${half(CAP_PER_STOREHOUSE)} (base ${half(CAP_BASE)}).`,
  },
  beacon: {
    name: 'Beacon',
    label: 'beacon',
    blurb: 'widens expedition range',
    explanation: `reach +${RANGE_PER_BEACON} (base ${EXPEDITION_BASE_RANGE}).`,
  },
};

export const HOMESTEAD = {
  resources: { salvage: 'salvage', biomass: 'biomass' },
  beatsToday: (today: number) => `beats ${today}/${HB_CAP_PER_DAY} today`,
  burning: (uptime: string) => `burning ${uptime}`,
  neighborsInReach: (count: number) => `${count} neighbors in reach`,
  weekOf: (week: number, target: number) => `${week} of ${target} beats this week`,
  /** The line under the meter, e.g. "4 of 8 beats this week — next: DIM". */
  meterLine: (week: number, target: number, next: Brightness | null) =>
    `${week} of ${target} beats this week${next === null ? ' — steady and LIT' : ` — next: ${next}`}`,
  harvest: 'Harvest',
  harvestTitle: 'Bank your growth now.',
  // Whatever the current number of storehouses, the hint names the cap one storehouse gives.
  fullStores: `Full — a storehouse raises this to ${half(CAP_BASE + CAP_PER_STOREHOUSE)}.`,
  structuresTitle: 'Structures',
  tendHint: 'Tend before it ruins.',
  nothingBuilt: 'Nothing built yet.',
  ruin: 'ruin',
  integrity: (integrity: number, max: number) => `${half(integrity)}/${half(max)} integrity`,
  tend: `tend ${half(TEND_COST)}`,
  buildTitle: 'Build',
  price: (cost: number) => `${half(cost)} salvage`,
  glowTitle: 'Glow',
  unnamed: 'unnamed',
  you: 'you',
  glowFine: 'Counts claims your light has reached.',
  thatClaim: 'that claim',
  owner: 'owner',
  lantern: (icon: string, brightness: Brightness) => ` · lantern ${icon} ${brightness}`,
  glow: (glow: number) => ` · glow ${glow}`,
  reaching: 'your light reaches for it…',
  sendExpedition: '🌊 Send expedition',
} as const;

// ---------------------------------------------------------------------------
// The guided descent

export const DESCENT = {
  kicker: '🏮 The guided descent',
  beats: {
    1: 'This ground is open. Take it — or drag to choose your own.',
    2: 'A light blooms in the lightless deep.',
    3: 'Your lantern pulses on its own — each pulse feeds your brightness.',
    4: 'The abyss. Other lanterns burn out there. Yours is one now.',
    5: `Build a kelp farm — ${half(COST_FARM)} of your ${half(START_SALVAGE)} salvage.`,
    6: "That's the game: farms grow while you're lit. Come back tomorrow.",
  },
  beat7Kicker: '🌊 The guided descent',
  beat7Lines: ['A neighbor in reach.', 'Visit them — salvage for you, light for them.'],
  notNow: 'not now',
  skip: 'skip the guided start',
} as const;

// ---------------------------------------------------------------------------
// Coach cards and the how-to-play sheet

export const COACH = {
  found: {
    kicker: '🏮 Founding a homestead',
    body: [
      'One shared seafloor. Claim ground ',
      { bold: `${CLAIM_MIN_SPACING}+ units` },
      ' from any neighbor.',
    ],
  },
  lantern: {
    kicker: '🏮 Your lantern',
    body: ['Your lantern burns while the game runs. Brighter lantern, faster farms.'],
  },
} as const satisfies Record<string, { kicker: string; body: Rich }>;

export const HOW_TO_PLAY = {
  title: 'How to play 🏮',
  intro: 'You are the lantern. Claim ground. Build. Keep it lit.',
  found: {
    title: 'Found',
    lines: [
      ['Name yourself, click open ground — ', { bold: `${CLAIM_MIN_SPACING}+ units` }, ' from any neighbor.'],
      ['You start with ', { bold: `${half(START_SALVAGE)} salvage` }, '.'],
    ],
  },
  lantern: {
    title: 'Your lantern',
    lines: [['Burns while the game runs — up to ', { bold: `${HB_CAP_PER_DAY} beats a day` }, '.']],
    legendLead: 'Beats this week set brightness:',
    legend: {
      LIT: [{ bold: 'LIT' }, ` · ${LIT_MIN}+ · farms ${half(YIELD_LIT)}/day · slow decay`],
      DIM: [{ bold: 'DIM' }, ` · ${DIM_MIN}+ · farms ${half(YIELD_DIM)}/day`],
      DARK: [{ bold: 'DARK' }, ` · under ${DIM_MIN} · farms ${half(YIELD_DARK)}/day · fast decay`],
    },
  },
  abyss: {
    title: 'The abyss',
    lines: [
      [
        `Everything wears: −${half(DECAY_BASE)} health a day (${half(DECAY_LIT)} LIT · ${half(DECAY_DARK)} DARK).`,
      ],
      [{ bold: 'Tend' }, ` for ${half(TEND_COST)} biomass — farms grow it.`],
      ["At 0 it's a ", { bold: 'ruin' }, ". Ruins don't come back."],
    ],
  },
  build: { title: 'Build', lead: 'Spend salvage. Expeditions bring more.' },
  expeditions: {
    title: 'Expeditions',
    lines: [
      ['Visit any lantern in reach — once each per day.'],
      ['Brings home ', { bold: '1–3 salvage' }, '; your light keeps their claim burning.'],
    ],
  },
  glow: {
    title: 'Glow',
    lines: [[`${GLOW_PER_STRUCTURE_LIT_DAY} glow per standing structure, per LIT day.`]],
    fine: 'Bragging rights.',
  },
  lore: 'Go dark and the abyss advances. No server, no company — The Skarrow runs on the Nautiline network, kept alive by its players.',
  back: 'Back to the skarrow',
} as const;
