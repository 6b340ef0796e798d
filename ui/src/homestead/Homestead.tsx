// The rail of panels beside the map: lantern, resources, structures, build palette,
// glow board and the selected claim. It shows the banked own state next to its live
// projection and reports gestures; the controller decides and posts everything.

import { useEffect, useRef, type JSX } from 'react';
import {
  INTEGRITY_MAX,
  TEND_COST,
  type Brightness,
  type ClaimState,
  type MapClaim,
  type Structure,
  type StructureKind,
} from '../engine/skarrowEngine.ts';
import type { DescentHudMode } from '../onboarding/beats.ts';
import { BuildPalette } from './BuildPalette.tsx';
import { GlowBoard } from './GlowBoard.tsx';
import { LanternPanel } from './LanternPanel.tsx';
import { ResourcesPanel } from './ResourcesPanel.tsx';
import { SelectedPanel } from './SelectedPanel.tsx';
import { StructuresPanel } from './StructuresPanel.tsx';
import { classes } from './panelStyle.ts';
import './homestead.css';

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
  /** Which resources show the full-stores hint. */
  fullStoresHint: Readonly<Record<'salvage' | 'biomass', boolean>>;
  /** The tend hint was dismissed before (its stored flag, kept by the controller). */
  tendHintSeen: boolean;
  /** The tend hint's "Got it". */
  onTendHintSeen: () => void;
  descentMode?: DescentHudMode | null;
  now?: () => number;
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
    onBeaconHoverChange,
  } = props;
  const mode = props.descentMode ?? {};
  const reveal = mode.revealStagger === true;
  const now = props.now ?? Date.now;

  const tendHint =
    !props.tendHintSeen &&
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

  const lantern = (
    <LanternPanel
      ownState={ownState}
      brightness={viewBrightness}
      neighborsInReach={props.neighborsInReach}
      pulsing={props.lanternPulse}
      shifting={props.tierShift}
      sessionStartMs={props.sessionStartMs}
      now={now}
      revealing={reveal}
    />
  );
  const buildPalette = (
    <BuildPalette
      salvage={ownState.salvage}
      costs={costs}
      busy={busy}
      onlyFarm={mode.onlyBuildFarmOf === true}
      onBuild={props.onBuild}
      onBeaconEnter={onBeaconEnter}
      onBeaconLeave={onBeaconLeave}
      revealing={reveal}
    />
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
        <ResourcesPanel
          ownState={ownState}
          viewBiomass={viewBiomass}
          flashBiomass={mode.flashBiomass === true}
          salvageHint={props.fullStoresHint.salvage}
          biomassHint={props.fullStoresHint.biomass}
          canHarvest={connected && !busy}
          onHarvest={props.onHarvest}
          revealing={reveal}
        />
        <StructuresPanel
          structures={viewStructures}
          viewBiomass={viewBiomass}
          busy={busy}
          ruinFlashIdx={props.ruinFlashIdx}
          flashStructureIdx={mode.flashStructureIdx ?? null}
          tendHint={tendHint}
          onTendHintSeen={props.onTendHintSeen}
          onTend={props.onTend}
          revealing={reveal}
        />
        {buildPalette}
        <GlowBoard loadedStates={props.loadedStates} ownClaimId={ownState.claimId} revealing={reveal} />
      </div>
      {props.selectedClaimId !== null && (
        <SelectedPanel
          ownClaimId={ownState.claimId}
          selectedClaimId={props.selectedClaimId}
          entry={props.selectedEntry}
          state={props.selectedState}
          dist={props.selectedDist}
          busy={busy}
          eligible={props.expeditionEligible}
          reason={props.expeditionReason}
          highlight={mode.highlightExpedition === true}
          onExpedition={props.onExpedition}
        />
      )}
    </div>
  );
}
