// The guided descent, one record per beat: its card line and "Got it", where the
// camera goes when it begins, what it locks on the founding and main screens,
// how the homestead rail is laid out, what completes it and what it does on
// entering. The director reads this table; the views receive its layout.

import { COST_FARM, START_SALVAGE, type ClaimState, type MapClaim } from '../engine/skarrowEngine.ts';
import { half } from '../lib/display.ts';
import { claimsCentroid, findSuggestedSpot, type DescentBeat, type Position } from './descentPlan.ts';

// Timings in milliseconds; "RM" values apply under reduced motion.
export const DESCENT_PAUSE_MS = 20_000;
export const BEAT4_DWELL_MS = 1_200;
export const BEAT4_REVEAL_MS = 2_800;
export const BEAT4_REVEAL_RM_MS = 1_200;
export const BEAT5_PUFF_MS = 2_200;
export const BEAT6_FLASH_AT_MS = 1_200;
export const BEAT6_FLASH_AT_RM_MS = 600;
export const BEAT6_FLASH_STEP_MS = 900;
export const BEAT7_FLASH_MS = 1_400;

export const DESCENT_KICKER = '🏮 The guided descent';
export const BEAT7_KICKER = '🌊 The guided descent';
const BEAT7_LINES = ['A neighbor in reach.', 'Visit them — salvage for you, light for them.'] as const;

export interface DescentView {
  /** None until resolved; then the running beat, or done. */
  beat: DescentBeat | 'done' | null;
  beat7Active: boolean;
  beat7Target: MapClaim | null;
  beat3HeartbeatSeen: boolean;
  beat4Ready: boolean;
  beat4Reveal: boolean;
  beat5Puff: boolean;
  beat6Reveal: boolean;
  beat6FlashStructIdx: number | null;
  beat6FlashBiomass: boolean;
  beat7Flash: string | null;
}

export const NO_DESCENT: DescentView = {
  beat: null,
  beat7Active: false,
  beat7Target: null,
  beat3HeartbeatSeen: false,
  beat4Ready: false,
  beat4Reveal: false,
  beat5Puff: false,
  beat6Reveal: false,
  beat6FlashStructIdx: null,
  beat6FlashBiomass: false,
  beat7Flash: null,
};

/** What a beat reads of the controller's state. */
export interface DescentInputs {
  descent: DescentView;
  sponsored: boolean;
  mapLoaded: boolean;
  myClaim: MapClaim | null;
  ownState: ClaimState | null;
  acceptedClaims: readonly MapClaim[];
  foundPos: Position | null;
  moveStatus: unknown;
  neighborsInReach: number | null;
}

/** A camera move: centre (x, y) at zoom, over ms (made 0 under reduced motion). */
export interface Shot {
  x: number;
  y: number;
  zoom: number;
  ms: number;
}

/** What a beat may do as it begins. */
export interface BeatEntry {
  inputs: DescentInputs;
  update(descent: Partial<DescentView>): void;
  /** A timer that stops when the beat ends. */
  beatTimer(ms: number, fn: () => void): void;
  /** A timer that runs its course whatever the beat does. */
  after(ms: number, fn: () => void): void;
  reducedMotion: boolean;
  /** Offers a founding spot; it stays the player's own choice when one is made. */
  suggestFoundingSpot(spot: Position): void;
}

/** What the descent asks of the homestead rail; none (or all off) means the full rail. */
export interface DescentHudMode {
  /** Only the lantern panel. */
  onlyLantern?: boolean;
  /** Only the build palette, with the kelp farm as the one live card. */
  onlyBuildFarmOf?: boolean;
  /** The panels fade in one after another. */
  revealStagger?: boolean;
  /** The structure row whose integrity bar flashes once. */
  flashStructureIdx?: number | null;
  /** The biomass bar flashes once. */
  flashBiomass?: boolean;
  /** Everything but the selected-claim panel is dimmed and inert. */
  dimExceptSelected?: boolean;
  /** The expedition button pulses. */
  highlightExpedition?: boolean;
}

interface ScreenLocks {
  panDisabled?: boolean;
  selectionDisabled?: boolean;
  wayfindingHidden?: boolean;
  /** The side column (founding panel or homestead rail) is not shown. */
  sidePanelHidden?: boolean;
}

export interface BeatRecord {
  line: string;
  /** When the card's "Got it" may be pressed; none: the card has no button. */
  gotIt: ((d: DescentView) => boolean) | null;
  /** What ends the beat: the "Found claim" click, the own claim on the map, "Got it", or a structure in an adopted own state. */
  completes: 'found-click' | 'own-claim' | 'got-it' | 'structure';
  /** The chain's event is awaited this long before the descent pauses. */
  pauseMs?: number;
  /** The camera when the beat begins, from the state at that moment. */
  camera(s: DescentInputs): Shot | null;
  enter?(entry: BeatEntry): void;
  founding: ScreenLocks;
  main: ScreenLocks;
  /** The homestead rail's restriction. */
  hud?(d: DescentView): DescentHudMode;
  /** The move float stays hidden (the beat plays its own scene over the wait). */
  moveFloatHidden?: boolean;
  /** Beat 1: the candidate spot pulses as the game's suggestion and the name input takes the focus. */
  suggestsSpot?: boolean;
}

const onOwn =
  (zoom: number, ms: number) =>
  (s: DescentInputs): Shot | null =>
    s.ownState === null ? null : { x: s.ownState.header.x, y: s.ownState.header.y, zoom, ms };

const beforeClaim: ScreenLocks = { wayfindingHidden: true };

export const BEATS: Readonly<Record<DescentBeat, BeatRecord>> = {
  1: {
    line: 'This ground is open. Take it — or drag to choose your own.',
    gotIt: null,
    completes: 'found-click',
    // The spot is seeded on entering, so the chosen spot is the suggestion unless the player picked one.
    camera: (s) => ({ ...(s.foundPos ?? { x: 0, y: 0 }), zoom: 1.6, ms: 600 }),
    enter: (e) => {
      const positions = e.inputs.acceptedClaims.map((c) => c.header);
      const centre = claimsCentroid(positions);
      e.suggestFoundingSpot(findSuggestedSpot(positions, centre.x, centre.y));
    },
    founding: beforeClaim,
    main: { wayfindingHidden: true },
    suggestsSpot: true,
  },
  2: {
    line: 'A light blooms in the lightless deep.',
    gotIt: null,
    completes: 'own-claim',
    pauseMs: DESCENT_PAUSE_MS,
    camera: (s) => ({ ...(s.foundPos ?? { x: 0, y: 0 }), zoom: 2.2, ms: 4_000 }),
    founding: { ...beforeClaim, panDisabled: true, sidePanelHidden: true },
    main: { wayfindingHidden: true },
    moveFloatHidden: true,
  },
  3: {
    line: 'Your lantern pulses on its own — each pulse feeds your brightness.',
    gotIt: (d) => d.beat3HeartbeatSeen,
    completes: 'got-it',
    camera: onOwn(2.2, 200),
    founding: beforeClaim,
    main: { panDisabled: true, selectionDisabled: true, wayfindingHidden: true },
    hud: () => ({ onlyLantern: true }),
  },
  4: {
    line: 'The abyss. Other lanterns burn out there. Yours is one now.',
    gotIt: (d) => d.beat4Ready,
    completes: 'got-it',
    camera: (s) => {
      if (s.ownState === null) return null;
      const centre = claimsCentroid(s.acceptedClaims.map((c) => c.header));
      const own = s.ownState.header;
      return { x: (own.x + centre.x) / 2, y: (own.y + centre.y) / 2, zoom: 0.6, ms: 1_600 };
    },
    enter: (e) => {
      e.update({ beat4Ready: false, beat4Reveal: true });
      e.beatTimer(e.reducedMotion ? 0 : BEAT4_DWELL_MS, () => e.update({ beat4Ready: true }));
      // The reveal runs its course even when the beat ends sooner.
      e.after(e.reducedMotion ? BEAT4_REVEAL_RM_MS : BEAT4_REVEAL_MS, () => e.update({ beat4Reveal: false }));
    },
    founding: beforeClaim,
    main: { panDisabled: true, selectionDisabled: true, sidePanelHidden: true },
  },
  5: {
    line: `Build a kelp farm — ${half(COST_FARM)} of your ${half(START_SALVAGE)} salvage.`,
    gotIt: null,
    completes: 'structure',
    pauseMs: DESCENT_PAUSE_MS,
    camera: onOwn(1.4, 600),
    founding: beforeClaim,
    main: { selectionDisabled: true, wayfindingHidden: true },
    hud: () => ({ onlyBuildFarmOf: true }),
    moveFloatHidden: true,
  },
  6: {
    line: "That's the game: farms grow while you're lit. Come back tomorrow.",
    gotIt: () => true,
    completes: 'got-it',
    camera: onOwn(1, 600),
    enter: (e) => {
      e.update({ beat6Reveal: true });
      const at = e.reducedMotion ? BEAT6_FLASH_AT_RM_MS : BEAT6_FLASH_AT_MS;
      e.beatTimer(at, () => {
        const count = e.inputs.ownState?.structures.length ?? 0;
        e.update({ beat6FlashStructIdx: count > 0 ? count - 1 : null });
      });
      e.beatTimer(at + BEAT6_FLASH_STEP_MS, () =>
        e.update({ beat6FlashStructIdx: null, beat6FlashBiomass: true }),
      );
      e.beatTimer(at + 2 * BEAT6_FLASH_STEP_MS, () => e.update({ beat6FlashBiomass: false }));
    },
    founding: beforeClaim,
    main: {},
    hud: (d) => ({
      revealStagger: d.beat6Reveal,
      flashStructureIdx: d.beat6FlashStructIdx,
      flashBiomass: d.beat6FlashBiomass,
    }),
  },
};

/** The descent's card in the floating slot. */
export interface DescentCardContent {
  kicker: string;
  lines: readonly string[];
  /** "Got it", enabled or not; none when the card has no button. */
  gotIt: { disabled: boolean } | null;
  /** Beat 7's "not now". */
  notNow: boolean;
}

/** Everything the descent asks of one screen at this moment. */
export interface DescentLayout {
  running: boolean;
  panDisabled: boolean;
  selectionDisabled: boolean;
  wayfindingHidden: boolean;
  sidePanelHidden: boolean;
  moveFloatHidden: boolean;
  suggestsSpot: boolean;
  hud: DescentHudMode | null;
  card: DescentCardContent | null;
}

export const NO_LAYOUT: DescentLayout = {
  running: false,
  panDisabled: false,
  selectionDisabled: false,
  wayfindingHidden: false,
  sidePanelHidden: false,
  moveFloatHidden: false,
  suggestsSpot: false,
  hud: null,
  card: null,
};

/** The running beat's locks and card on the founding or the main screen; beat 7's on the main. */
export function descentLayout(d: DescentView, screen: 'founding' | 'main'): DescentLayout {
  if (typeof d.beat === 'number') {
    const record = BEATS[d.beat];
    const locks = record[screen];
    return {
      running: true,
      panDisabled: locks.panDisabled === true,
      selectionDisabled: locks.selectionDisabled === true,
      wayfindingHidden: locks.wayfindingHidden === true,
      sidePanelHidden: locks.sidePanelHidden === true,
      moveFloatHidden: record.moveFloatHidden === true,
      suggestsSpot: record.suggestsSpot === true,
      hud: record.hud?.(d) ?? null,
      card: {
        kicker: DESCENT_KICKER,
        lines: [record.line],
        gotIt: record.gotIt === null ? null : { disabled: !record.gotIt(d) },
        notNow: false,
      },
    };
  }
  if (d.beat7Active && screen === 'main') {
    return {
      ...NO_LAYOUT,
      hud: { dimExceptSelected: true, highlightExpedition: true },
      card: { kicker: BEAT7_KICKER, lines: BEAT7_LINES, gotIt: null, notNow: true },
    };
  }
  return NO_LAYOUT;
}
