// The guided descent, one record per beat, beat 7 included: its card, where the
// camera goes when it begins, what it locks on the founding and main screens,
// how the homestead rail is laid out, and its own enter, leave and handlers for
// the events it cares about (a click, a change of the controller's fields, an
// adopted own state). The director only routes events to the running beat's
// record; the views receive the layout this table gives.

import { targetPrefix, utcDay, type ClaimState, type MapClaim } from '../engine/skarrowEngine.ts';
import { DESCENT } from '../text/words.ts';
import type { CoachKind } from '../teach/teachHints.ts';
import {
  claimsCentroid,
  findNearestEligibleClaim,
  findSuggestedSpot,
  type DescentBeat,
  type DescentStore,
  type Position,
} from './descentPlan.ts';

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

/** The guided descent's beats and the beat offered once after it. */
export type DescentStep = DescentBeat | 7;

/** The running step: a guided beat, else beat 7 while it shows, else none. */
export function activeStep(d: DescentView): DescentStep | null {
  if (typeof d.beat === 'number') return d.beat;
  return d.beat7Active ? 7 : null;
}

/** What a beat may do while it runs; each handler acts for the beat that owns it. */
export interface BeatContext {
  /** The controller's fields at this moment. */
  readonly inputs: DescentInputs;
  update(descent: Partial<DescentView>): void;
  /** A timer that stops when the beat ends. */
  beatTimer(ms: number, fn: () => void): void;
  /** A timer that runs its course whatever the beat does. */
  after(ms: number, fn: () => void): void;
  reducedMotion(): boolean;
  now(): number;
  /** Offers a founding spot; it stays the player's own choice when one is made. */
  suggestFoundingSpot(spot: Position): void;
  /** Selects a claim, as a click on its pin would. */
  select(claimId: string): void;
  /** A camera move (made instant under reduced motion). */
  flyTo(shot: Shot): void;
  /** The beat is done: a guided beat stores its progress and the next begins; beat 7 is marked seen. */
  complete(): void;
  /** Ends this run's descent without storing anything: the next start resolves it afresh. */
  pause(): void;
  /** Hears of adopted own states after the beat has ended, until `fn` gives true. */
  watchAdopted(fn: (state: ClaimState) => boolean): void;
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

interface BeatRecordBase {
  /** The card in the floating slot. */
  card(d: DescentView): DescentCardContent;
  /** The camera when the beat begins, from the state at that moment. */
  camera?(s: DescentInputs): Shot | null;
  /** The chain's event is awaited this long before the descent pauses. */
  pauseMs?: number;
  /** Locks on the founding screen; none: the beat shows nothing there. */
  founding: ScreenLocks | null;
  main: ScreenLocks;
  /** The homestead rail's restriction. */
  hud?(d: DescentView): DescentHudMode;
  /** The move float stays hidden (the beat plays its own scene over the wait). */
  moveFloatHidden?: boolean;
  /** Beat 1: the candidate spot pulses as the game's suggestion and the name input takes the focus. */
  suggestsSpot?: boolean;
  enter?(c: BeatContext): void;
  /** Clears the beat's own fields as it ends. */
  leave?(c: BeatContext): void;
  /** Every change of the controller's fields while the beat runs. */
  onChange?(c: BeatContext): void;
  /** The "Found claim" click, after its checks passed. */
  onFoundClick?(c: BeatContext): void;
  onFoundFailed?(c: BeatContext): void;
  /** A farm build click; true when the beat takes it as its own (the move then reads the descent's line). */
  onFarmBuilt?(c: BeatContext): boolean;
  /** A newly adopted own state. */
  onAdopted?(c: BeatContext, state: ClaimState): void;
  /** The card's "Got it" (only while it is enabled). */
  onGotIt?(c: BeatContext): void;
  /** An expedition click to the claim. */
  onExpeditionSent?(c: BeatContext, claimId: string): void;
  /** The card's "not now". */
  onNotNow?(c: BeatContext): void;
}

/** A beat of the guided descent: run in order, its progress stored, the skip link shown. */
export interface GuidedBeat extends BeatRecordBase {
  kind: 'guided';
  next: DescentBeat | 'done';
  /** Completing the beat retires this coach card (it taught the same thing). */
  retiresCoach?: CoachKind;
}

/** A beat offered once after the descent is done, remembered in storage once shown. */
export interface OfferedBeat extends BeatRecordBase {
  kind: 'offered';
  /** Whether it may begin now. */
  ready(s: DescentInputs, nowMs: number): boolean;
  /** Shown before (or storage cannot tell). */
  seen(store: DescentStore): boolean;
  markSeen(store: DescentStore): void;
}

export type BeatRecord = GuidedBeat | OfferedBeat;

const onOwn =
  (zoom: number, ms: number) =>
  (s: DescentInputs): Shot | null =>
    s.ownState === null ? null : { x: s.ownState.header.x, y: s.ownState.header.y, zoom, ms };

const beforeClaim: ScreenLocks = { wayfindingHidden: true };

/** A guided beat's card: its one line and, when it has one, "Got it" enabled by `ready`. */
const guidedCard =
  (line: string, ready: ((d: DescentView) => boolean) | null = null) =>
  (d: DescentView): DescentCardContent => ({
    kicker: DESCENT.kicker,
    lines: [line],
    gotIt: ready === null ? null : { disabled: !ready(d) },
    notNow: false,
  });

/** "Got it" completes the beat once the card enables it. */
const gotItWhen =
  (ready: (d: DescentView) => boolean) =>
  (c: BeatContext): void => {
    if (ready(c.inputs.descent)) c.complete();
  };

const heartbeatSeen = (d: DescentView) => d.beat3HeartbeatSeen;
const beat4Ready = (d: DescentView) => d.beat4Ready;
const always = () => true;

export const BEATS: Readonly<Record<DescentStep, BeatRecord>> = {
  1: {
    kind: 'guided',
    next: 2,
    retiresCoach: 'found',
    card: guidedCard(DESCENT.beats[1]),
    // The spot is seeded on entering, so the chosen spot is the suggestion unless the player picked one.
    camera: (s) => ({ ...(s.foundPos ?? { x: 0, y: 0 }), zoom: 1.6, ms: 600 }),
    enter: (c) => {
      const positions = c.inputs.acceptedClaims.map((claim) => claim.header);
      const centre = claimsCentroid(positions);
      c.suggestFoundingSpot(findSuggestedSpot(positions, centre.x, centre.y));
    },
    // Beat 2 begins before the submission starts, so that it plays through the chain's wait.
    onFoundClick: (c) => c.complete(),
    founding: beforeClaim,
    main: { wayfindingHidden: true },
    suggestsSpot: true,
  },
  2: {
    kind: 'guided',
    next: 3,
    card: guidedCard(DESCENT.beats[2]),
    pauseMs: DESCENT_PAUSE_MS,
    camera: (s) => ({ ...(s.foundPos ?? { x: 0, y: 0 }), zoom: 2.2, ms: 4_000 }),
    onChange: (c) => {
      if (c.inputs.myClaim !== null) c.complete();
    },
    // The error banner must be seen.
    onFoundFailed: (c) => c.pause(),
    founding: { ...beforeClaim, panDisabled: true, sidePanelHidden: true },
    main: { wayfindingHidden: true },
    moveFloatHidden: true,
  },
  3: {
    kind: 'guided',
    next: 4,
    retiresCoach: 'lantern',
    card: guidedCard(DESCENT.beats[3], heartbeatSeen),
    camera: onOwn(2.2, 200),
    // Any heartbeat in the own state enables "Got it", whatever its outcome.
    onChange: (c) => {
      const seen = c.inputs.ownState?.moves.some((move) => move.op === 'heartbeat') ?? false;
      if (seen !== c.inputs.descent.beat3HeartbeatSeen) c.update({ beat3HeartbeatSeen: seen });
    },
    onGotIt: gotItWhen(heartbeatSeen),
    leave: (c) => c.update({ beat3HeartbeatSeen: false }),
    founding: beforeClaim,
    main: { panDisabled: true, selectionDisabled: true, wayfindingHidden: true },
    hud: () => ({ onlyLantern: true }),
  },
  4: {
    kind: 'guided',
    next: 5,
    card: guidedCard(DESCENT.beats[4], beat4Ready),
    camera: (s) => {
      if (s.ownState === null) return null;
      const centre = claimsCentroid(s.acceptedClaims.map((c) => c.header));
      const own = s.ownState.header;
      return { x: (own.x + centre.x) / 2, y: (own.y + centre.y) / 2, zoom: 0.6, ms: 1_600 };
    },
    enter: (c) => {
      const reduced = c.reducedMotion();
      c.update({ beat4Ready: false, beat4Reveal: true });
      c.beatTimer(reduced ? 0 : BEAT4_DWELL_MS, () => c.update({ beat4Ready: true }));
      // The reveal runs its course even when the beat ends sooner.
      c.after(reduced ? BEAT4_REVEAL_RM_MS : BEAT4_REVEAL_MS, () => c.update({ beat4Reveal: false }));
    },
    onGotIt: gotItWhen(beat4Ready),
    founding: beforeClaim,
    main: { panDisabled: true, selectionDisabled: true, sidePanelHidden: true },
  },
  5: {
    kind: 'guided',
    next: 6,
    card: guidedCard(DESCENT.beats[5]),
    pauseMs: DESCENT_PAUSE_MS,
    camera: onOwn(1.4, 600),
    onFarmBuilt: (c) => {
      c.update({ beat5Puff: true });
      c.after(BEAT5_PUFF_MS, () => c.update({ beat5Puff: false }));
      return true;
    },
    // A structure in a poll after the beat began, not in the state it began with.
    onAdopted: (c, state) => {
      if (state.structures.length > 0) c.complete();
    },
    founding: beforeClaim,
    main: { selectionDisabled: true, wayfindingHidden: true },
    hud: () => ({ onlyBuildFarmOf: true }),
    moveFloatHidden: true,
  },
  6: {
    kind: 'guided',
    next: 'done',
    card: guidedCard(DESCENT.beats[6], always),
    camera: onOwn(1, 600),
    enter: (c) => {
      c.update({ beat6Reveal: true });
      const at = c.reducedMotion() ? BEAT6_FLASH_AT_RM_MS : BEAT6_FLASH_AT_MS;
      c.beatTimer(at, () => {
        const count = c.inputs.ownState?.structures.length ?? 0;
        c.update({ beat6FlashStructIdx: count > 0 ? count - 1 : null });
      });
      c.beatTimer(at + BEAT6_FLASH_STEP_MS, () =>
        c.update({ beat6FlashStructIdx: null, beat6FlashBiomass: true }),
      );
      c.beatTimer(at + 2 * BEAT6_FLASH_STEP_MS, () => c.update({ beat6FlashBiomass: false }));
    },
    onGotIt: (c) => c.complete(),
    leave: (c) => c.update({ beat6Reveal: false, beat6FlashStructIdx: null, beat6FlashBiomass: false }),
    founding: beforeClaim,
    main: {},
    hud: (d) => ({
      revealStagger: d.beat6Reveal,
      flashStructureIdx: d.beat6FlashStructIdx,
      flashBiomass: d.beat6FlashBiomass,
    }),
  },
  7: {
    kind: 'offered',
    card: () => ({ kicker: DESCENT.beat7Kicker, lines: DESCENT.beat7Lines, gotIt: null, notNow: true }),
    ready: (s, nowMs) =>
      s.ownState !== null &&
      s.moveStatus === null &&
      (s.neighborsInReach ?? 0) >= 1 &&
      findNearestEligibleClaim(s.ownState, s.acceptedClaims, nowMs) !== null,
    seen: (store) => store.hasSeenBeat7(),
    markSeen: (store) => store.markBeat7Seen(),
    camera: (s) =>
      s.descent.beat7Target === null ? null : { ...s.descent.beat7Target.header, zoom: 1.4, ms: 800 },
    enter: (c) => {
      const own = c.inputs.ownState;
      const target = own === null ? null : findNearestEligibleClaim(own, c.inputs.acceptedClaims, c.now());
      if (target === null) return;
      c.update({ beat7Active: true, beat7Target: target });
      // The target is selected (its loading and hosting start) and the range ring shows.
      c.select(target.claimId);
    },
    // Once the expedition to the target lands in the own state, its pin flashes.
    onExpeditionSent: (c, claimId) => {
      const target = c.inputs.descent.beat7Target;
      if (target === null || target.claimId !== claimId) return;
      const prefix = targetPrefix(target.claimId);
      c.watchAdopted((state) => {
        if (state.expeditionDays[prefix] !== utcDay(c.now())) return false;
        c.update({ beat7Flash: target.claimId });
        c.after(BEAT7_FLASH_MS, () => c.update({ beat7Flash: null }));
        return true;
      });
      c.complete();
    },
    // The selection stays.
    onNotNow: (c) => c.complete(),
    leave: (c) => c.update({ beat7Active: false, beat7Target: null }),
    founding: null,
    main: {},
    hud: () => ({ dimExceptSelected: true, highlightExpedition: true }),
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

/** The running beat's locks and card on the founding or the main screen (beat 7 shows on the main only). */
export function descentLayout(d: DescentView, screen: 'founding' | 'main'): DescentLayout {
  const step = activeStep(d);
  if (step === null) return NO_LAYOUT;
  const record = BEATS[step];
  const locks = record[screen];
  if (locks === null) return NO_LAYOUT;
  return {
    running: record.kind === 'guided',
    panDisabled: locks.panDisabled === true,
    selectionDisabled: locks.selectionDisabled === true,
    wayfindingHidden: locks.wayfindingHidden === true,
    sidePanelHidden: locks.sidePanelHidden === true,
    moveFloatHidden: record.moveFloatHidden === true,
    suggestsSpot: record.suggestsSpot === true,
    hud: record.hud?.(d) ?? null,
    card: record.card(d),
  };
}
