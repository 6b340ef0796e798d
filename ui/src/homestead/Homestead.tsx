// The rail of panels beside the map: lantern, resources, structures, build palette,
// glow board and the selected claim. It shows the banked own state next to its live
// projection and reports gestures; the controller decides and posts everything.

import { useEffect, useRef, useState, type CSSProperties, type JSX } from 'react';
import { half } from '../lib/display.ts';
import { BUILD_ORDER, STRUCTURES } from '../lib/structures.ts';
import {
  CAP_BASE,
  CAP_PER_STOREHOUSE,
  HB_CAP_PER_DAY,
  INTEGRITY_MAX,
  TEND_COST,
  type Brightness,
  type ClaimState,
  type MapClaim,
  type Structure,
  type StructureKind,
} from '../engine/skarrowEngine.ts';
import { HINT_TEND, hasSeenHint, markHintSeen } from '../teach/teachHints.ts';
import { pageStorage } from '../lib/pageStorage.ts';
import {
  METER_SEGMENTS,
  formatUptime,
  integrityBand,
  lanternFigures,
  meterLine,
  rankByGlow,
} from './lanternFigures.ts';
import './homestead.css';

export interface DescentHudMode {
  onlyLantern?: boolean;
  onlyBuildFarmOf?: boolean;
  revealStagger?: boolean;
  flashStructureIdx?: number | null;
  flashBiomass?: boolean;
  dimExceptSelected?: boolean;
  highlightExpedition?: boolean;
}

export interface HomesteadProps {
  connected: boolean;
  neighborsInReach: number | null;
  ownState: ClaimState;
  viewBiomass: number;
  viewStructures: readonly Structure[];
  viewBrightness: Brightness;
  lanternPulse: boolean;
  tierShift: boolean;
  ruinFlashIdx: ReadonlySet<number>;
  busy: boolean;
  sessionStartMs: number;
  costs: Readonly<Record<StructureKind, number>>;
  loadedStates: ReadonlyMap<string, ClaimState>;
  selectedClaimId: string | null;
  selectedEntry: MapClaim | null;
  selectedState: ClaimState | null;
  selectedDist: number | null;
  expeditionEligible: boolean;
  expeditionReason: string | null;
  onBuild: (kind: StructureKind) => void;
  onTend: (index: number) => void;
  onHarvest: () => void;
  onExpedition: () => void;
  onBeaconHoverChange?: (hovering: boolean) => void;
  descentMode?: DescentHudMode | null;
  now?: () => number;
  /** Where the tend hint's flag lives; the page's local storage when absent. */
  storage?: Storage;
}

const TIER_ICON: Readonly<Record<Brightness, string>> = { LIT: '🏮', DIM: '🕯️', DARK: '🌑' };

// Whatever the current number of storehouses, the hint names the cap one storehouse gives.
const FULL_HINT = `Full — a storehouse raises this to ${half(CAP_BASE + CAP_PER_STOREHOUSE)}.`;

const OWNER_PREFIX_CHARS = 12;
const STAGGER_MS = 120;

/** Ticks once a second so the clock-derived figures move between polls. */
function useClock(now: () => number): number {
  const clock = useRef(now);
  useEffect(() => {
    clock.current = now;
  }, [now]);
  const [nowMs, setNowMs] = useState(now);
  useEffect(() => {
    const id = setInterval(() => setNowMs(clock.current()), 1000);
    return () => clearInterval(id);
  }, []);
  return nowMs;
}

/**
 * Visible while the stock sits at or above its cap; the first drop below the cap after
 * that retires it for this view's lifetime (a player who has seen it spend once has
 * learnt what it says).
 */
function useFullStoresHint(stock: number, cap: number): boolean {
  const [seenFull, setSeenFull] = useState(false);
  const [retired, setRetired] = useState(false);
  const atCap = stock >= cap;
  if (!retired) {
    if (atCap && !seenFull) setSeenFull(true);
    else if (!atCap && seenFull) setRetired(true);
  }
  return atCap && !retired;
}

function fillPercent(value: number, max: number): string {
  const pct = max > 0 ? (value / max) * 100 : value > 0 ? 100 : 0;
  return `${Math.min(100, Math.max(0, pct))}%`;
}

function revealStyle(on: boolean, order: number): CSSProperties | undefined {
  return on ? { animationDelay: `${order * STAGGER_MS}ms` } : undefined;
}

function classes(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(' ');
}

export function Homestead(props: HomesteadProps): JSX.Element {
  const {
    connected,
    ownState,
    viewBiomass,
    viewStructures,
    viewBrightness,
    busy,
    costs,
    storage = pageStorage(),
    onBeaconHoverChange,
  } = props;
  const mode = props.descentMode ?? {};
  const reveal = mode.revealStagger === true;
  const nowMs = useClock(props.now ?? Date.now);

  const salvageHint = useFullStoresHint(ownState.salvage, ownState.capSalvage);
  const biomassHint = useFullStoresHint(viewBiomass, ownState.capBiomass);

  const [tendSeen, setTendSeen] = useState(() => hasSeenHint(HINT_TEND, storage));
  const tendHint =
    !tendSeen &&
    viewBiomass >= TEND_COST &&
    viewStructures.some((s) => !s.ruined && s.integrity < INTEGRITY_MAX);

  // Disabled buttons swallow mouse events in some engines but still see pointer
  // events, so a short-of-salvage beacon card still previews its range.
  const beaconHovering = useRef(false);
  const onBeaconEnter = (): void => {
    beaconHovering.current = true;
    onBeaconHoverChange?.(true);
  };
  const onBeaconLeave = (): void => {
    beaconHovering.current = false;
    onBeaconHoverChange?.(false);
  };
  const lastHoverCallback = useRef(onBeaconHoverChange);
  useEffect(() => {
    lastHoverCallback.current = onBeaconHoverChange;
  }, [onBeaconHoverChange]);
  // The card can vanish (or go inert) under a resting pointer, which then never leaves it;
  // let go of the hover so the range ring does not stay up.
  const beaconReachable = !mode.onlyLantern && !mode.dimExceptSelected;
  useEffect(() => {
    if (!beaconReachable) return;
    return () => {
      if (!beaconHovering.current) return;
      beaconHovering.current = false;
      lastHoverCallback.current?.(false);
    };
  }, [beaconReachable]);

  const figures = lanternFigures(ownState, viewBrightness, nowMs);

  const lantern = (
    <section
      key="lantern"
      className={classes('lantern-panel', reveal && 'hs-reveal')}
      style={revealStyle(reveal, 0)}
    >
      <div
        className={classes(
          'hs-lantern-icon',
          `hs-tier-${viewBrightness.toLowerCase()}`,
          props.lanternPulse && 'hs-pulsing',
          props.tierShift && 'hs-shifting',
        )}
        aria-hidden="true"
      >
        <span className="hs-lantern-glow" />
        <span className="hs-lantern-flame" />
      </div>
      <div className="hs-lantern-text">
        <div className="hs-tier-word">{viewBrightness}</div>
        <div className="fine" title={`burning ${formatUptime(nowMs - props.sessionStartMs)}`}>
          beats {figures.hbToday}/{HB_CAP_PER_DAY} today
        </div>
        {props.neighborsInReach !== null && (
          <div className="fine">{props.neighborsInReach} neighbors in reach</div>
        )}
        <div
          className="hs-meter"
          title={`${figures.hbWeek} of ${figures.target} beats this week`}
          data-filled={figures.filled}
        >
          {Array.from({ length: METER_SEGMENTS }, (_, i) => (
            <span key={i} className={classes('hs-seg', i < figures.filled && 'hs-on')} />
          ))}
        </div>
        <div className="fine">{meterLine(figures.hbWeek, viewBrightness)}</div>
      </div>
    </section>
  );

  const resourceRow = (
    label: string,
    stock: number,
    cap: number,
    hint: boolean,
    fillClass: string,
    flash: boolean,
  ): JSX.Element => (
    <div className="hs-res-row" data-resource={label}>
      <span className="hs-res-label">{label}</span>
      <div className={classes('hs-bar', flash && 'hs-flash')}>
        <div className={classes('hs-bar-fill', fillClass)} style={{ width: fillPercent(stock, cap) }} />
      </div>
      <span className="hs-res-value">
        <b>{half(stock)}</b>/{half(cap)}
      </span>
      {hint && <div className="fine hs-full-hint">{FULL_HINT}</div>}
    </div>
  );

  const resources = (
    <section
      key="resources"
      className={classes('resources', reveal && 'hs-reveal')}
      style={revealStyle(reveal, 1)}
    >
      {resourceRow('salvage', ownState.salvage, ownState.capSalvage, salvageHint, 'hs-fill-salvage', false)}
      {resourceRow(
        'biomass',
        viewBiomass,
        ownState.capBiomass,
        biomassHint,
        'hs-fill-biomass',
        mode.flashBiomass === true,
      )}
      {viewBiomass !== ownState.biomass && (
        <button
          type="button"
          className="link hs-harvest"
          title="Bank your growth now."
          disabled={!connected || busy}
          onClick={props.onHarvest}
        >
          Harvest
        </button>
      )}
    </section>
  );

  const structures = (
    <section
      key="structures"
      className={classes('structures', reveal && 'hs-reveal')}
      style={revealStyle(reveal, 2)}
    >
      <div className="panel-title">Structures</div>
      {tendHint && (
        <div className="hs-tend-hint" role="note">
          <span>Tend before it ruins.</span>
          <button
            type="button"
            className="link"
            onClick={() => {
              markHintSeen(HINT_TEND, storage);
              setTendSeen(true);
            }}
          >
            Got it
          </button>
        </div>
      )}
      {viewStructures.length === 0 ? (
        <p className="fine muted">Nothing built yet.</p>
      ) : (
        <ul className="hs-structure-list">
          {viewStructures.map((s, i) => {
            const info = STRUCTURES[s.kind];
            return (
              <li
                key={i}
                className={classes(
                  'hs-structure-row',
                  s.ruined && 'hs-ruin',
                  props.ruinFlashIdx.has(i) && 'hs-collapsing',
                )}
              >
                <span className="hs-structure-icon" aria-hidden="true">
                  {info.icon}
                </span>
                <span className="hs-structure-name">{info.name}</span>
                {s.ruined ? (
                  <span className="hs-ruin-badge">ruin</span>
                ) : (
                  <div
                    className={classes(
                      'hs-int-bar',
                      `hs-band-${integrityBand(s.integrity)}`,
                      mode.flashStructureIdx === i && 'hs-flash',
                    )}
                    title={`${half(s.integrity)}/${half(INTEGRITY_MAX)} integrity`}
                  >
                    <div className="hs-bar-fill" style={{ width: fillPercent(s.integrity, INTEGRITY_MAX) }} />
                  </div>
                )}
                <button
                  type="button"
                  className="link"
                  disabled={busy || s.ruined || viewBiomass < TEND_COST}
                  onClick={() => props.onTend(i)}
                >
                  tend {half(TEND_COST)}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );

  const ghostOthers = mode.onlyBuildFarmOf === true;
  const buildPalette = (
    <section
      key="build"
      className={classes('build-palette', reveal && 'hs-reveal')}
      style={revealStyle(reveal, 3)}
    >
      <div className="panel-title">Build</div>
      <div className="hs-build-cards">
        {BUILD_ORDER.map((kind) => {
          const info = STRUCTURES[kind];
          const ghost = ghostOthers && kind !== 'farm';
          const suggested = ghostOthers && kind === 'farm';
          const beacon = kind === 'beacon';
          return (
            <button
              key={kind}
              type="button"
              className={classes('hs-build-card', ghost && 'hs-ghost', suggested && 'hs-suggested')}
              data-kind={kind}
              disabled={busy || ownState.salvage < costs[kind] || ghost}
              onClick={() => props.onBuild(kind)}
              onPointerEnter={beacon ? onBeaconEnter : undefined}
              onPointerLeave={beacon ? onBeaconLeave : undefined}
            >
              <span className="hs-build-icon" aria-hidden="true">
                {info.icon}
              </span>
              <span className="hs-build-head">
                <span className="hs-build-name">{info.name}</span>
                <span className="hs-price-chip">{half(costs[kind])} salvage</span>
              </span>
              <span className="fine hs-build-blurb">{info.blurb}</span>
            </button>
          );
        })}
      </div>
    </section>
  );

  const ranked = rankByGlow(props.loadedStates);
  const glowBoard = ranked.length > 0 && (
    <section
      key="glow"
      className={classes('glow-board', reveal && 'hs-reveal')}
      style={revealStyle(reveal, 4)}
    >
      <div className="panel-title">Glow</div>
      <ol className="hs-glow-rows">
        {ranked.map(({ rank, claimId, state }) => {
          const own = claimId === ownState.claimId;
          return (
            <li key={claimId} className={classes('hs-glow-row', own && 'hs-own')}>
              <span className="hs-rank">{rank}</span>
              <span className="hs-glow-name">{state.header.name || 'unnamed'}</span>
              {own && <span className="hs-you">you</span>}
              <span className="hs-glow-value">{state.glow}</span>
            </li>
          );
        })}
      </ol>
      <p className="fine">Counts claims your light has reached.</p>
    </section>
  );

  const selected = props.selectedClaimId !== null && (
    <section key="selected" className="selected-panel">
      <div className="panel-title hs-selected-name">{props.selectedEntry?.header.name || 'that claim'}</div>
      {props.selectedState ? (
        <p className="fine">
          owner{' '}
          {props.selectedClaimId === ownState.claimId ? (
            <b>you</b>
          ) : (
            <code title={props.selectedState.owner}>
              {props.selectedState.owner.slice(0, OWNER_PREFIX_CHARS)}…
            </code>
          )}
          {` · lantern ${TIER_ICON[props.selectedState.brightness]} ${props.selectedState.brightness}`}
          {` · glow ${props.selectedState.glow}`}
          {props.selectedDist !== null && ` · ${props.selectedDist} units away`}
        </p>
      ) : (
        <p className="fine muted">your light reaches for it…</p>
      )}
      <button
        type="button"
        className={classes('btn primary', mode.highlightExpedition && 'hs-highlight')}
        disabled={busy || !props.expeditionEligible}
        onClick={props.onExpedition}
      >
        🌊 Send expedition
      </button>
      {props.expeditionReason && <p className="fine muted">{props.expeditionReason}</p>}
    </section>
  );

  if (mode.onlyLantern) return <div className="homestead">{lantern}</div>;
  if (mode.onlyBuildFarmOf) return <div className="homestead">{buildPalette}</div>;

  // One container in both layouts, so entering the dimmed one fades rather than remounts.
  const dimmed = mode.dimExceptSelected === true;
  return (
    <div className="homestead">
      <div
        className={classes('hs-upper', dimmed && 'hs-dimmed')}
        inert={dimmed}
        aria-hidden={dimmed ? true : undefined}
      >
        {lantern}
        {resources}
        {structures}
        {buildPalette}
        {glowBoard}
      </div>
      {selected}
    </div>
  );
}
