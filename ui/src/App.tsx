// The React binding of the game controller: each part of the screen reads the
// slice of the controller's state it shows (useGame) and reports gestures back.
// The screen and the descent's layout are the controller's choice; this file
// only lays them out.

import { useCallback, useEffect, useMemo } from 'react';
import type { GameController } from './controller/GameController.ts';
import { useGame } from './controller/useGame.ts';
import { BUILD_COSTS } from './lib/structures.ts';
import { Abyss } from './screens/Abyss.tsx';
import { BloomBeat } from './screens/BloomBeat.tsx';
import {
  ChartingScreen,
  HomesteadLoadingScreen,
  KindlingScreen,
  LandingScreen,
  LanternSearchScreen,
  SponsorFailureScreen,
} from './screens/BootScreens.tsx';
import { BannerStack, NoticeToast } from './screens/Banners.tsx';
import { CatchingUp } from './screens/CatchingUp.tsx';
import { FoundingPanel } from './screens/FoundingPanel.tsx';
import { catchingUp } from './controller/nodeSync.ts';
import { Header } from './screens/Header.tsx';
import { MoveFloat } from './screens/MoveFloat.tsx';
import { SkarrowMap, type SkarrowMapHandle } from './map/SkarrowMap.tsx';
import { Homestead } from './homestead/Homestead.tsx';
import { HowToPlay } from './teach/HowToPlay.tsx';
import { prefersReducedMotion } from './lib/reducedMotion.ts';
import { DescentCard, DescentSkipLink } from './onboarding/DescentCard.tsx';
import { CoachCard } from './teach/CoachCard.tsx';
import { useDrawnMark } from './screens/drawnMark.ts';
import type { StructureKind } from './engine/skarrowEngine.ts';
import { DESCENT, GOT_IT } from './text/words.ts';

type Props = { controller: GameController };

export function App({ controller }: Props) {
  const screen = useGame(controller, (s) => s.screen);

  // The first click anywhere may start sound; caught before any view handles it.
  useEffect(() => {
    const onFirst = () => controller.firstGesture();
    window.addEventListener('click', onFirst, { capture: true, once: true });
    return () => window.removeEventListener('click', onFirst, { capture: true });
  }, [controller]);

  return (
    <>
      <Abyss />
      {screen === 'founding' || screen === 'homestead-loading' || screen === 'main' ? (
        <GameShell controller={controller} screen={screen} />
      ) : (
        <BootScreen controller={controller} screen={screen} />
      )}
    </>
  );
}

type BootScreenName = 'landing' | 'lantern-search' | 'sponsor-failure' | 'kindling' | 'bloom' | 'charting';

function BootScreen({ controller, screen }: Props & { screen: BootScreenName }) {
  const sync = useGame(controller, (s) => s.sync);
  return (
    <>
      <BootStep controller={controller} screen={screen} />
      {screen !== 'landing' && sync !== null && catchingUp(sync) && (
        <div className="boot-catching-up">
          <CatchingUp sync={sync} />
        </div>
      )}
    </>
  );
}

function BootStep({ controller, screen }: Props & { screen: BootScreenName }) {
  const { identityError, sponsorPhase } = useGame(controller, (s) => ({
    identityError: s.identityError,
    sponsorPhase: s.sponsorPhase,
  }));
  switch (screen) {
    case 'landing':
      return <LandingScreen onPlay={() => controller.pressPlay()} />;
    case 'lantern-search':
      return <LanternSearchScreen identityError={identityError} />;
    case 'sponsor-failure':
      return <SponsorFailureScreen onRetry={() => controller.retrySponsorship()} />;
    case 'kindling':
      return <KindlingScreen phase={sponsorPhase} />;
    case 'bloom':
      return <BloomBeat onEnd={() => controller.endBloom()} reducedMotion={prefersReducedMotion()} />;
    case 'charting':
      return <ChartingScreen />;
  }
}

function GameShell({ controller, screen }: Props & { screen: 'founding' | 'homestead-loading' | 'main' }) {
  useDrawnMark('skarrow:main-drawn', screen === 'main');
  const { running, sidePanelHidden } = useGame(controller, (s) => ({
    running: s.descentLayout.running,
    sidePanelHidden: s.descentLayout.sidePanelHidden,
  }));
  if (screen === 'homestead-loading') {
    return (
      <div className="shell">
        <ShellHeader controller={controller} />
        <HomesteadLoadingScreen />
        <HelpSheet controller={controller} />
      </div>
    );
  }
  const founding = screen === 'founding';
  return (
    <div className="shell">
      <ShellHeader controller={controller} />
      <Banners controller={controller} />
      <div className="game-area">
        <div className="board-stage">
          {founding ? <FoundingMap controller={controller} /> : <MainMap controller={controller} />}
          <MoveFloatSlot controller={controller} />
          <FloatSlot controller={controller} />
          {running && <DescentSkipLink onSkip={() => controller.skipDescent()} />}
        </div>
        {!sidePanelHidden && (
          <aside className="status">
            {founding ? <FoundingSide controller={controller} /> : <HomesteadSide controller={controller} />}
          </aside>
        )}
      </div>
      {!founding && <Notice controller={controller} />}
      <HelpSheet controller={controller} />
    </div>
  );
}

function ShellHeader({ controller }: Props) {
  const s = useGame(controller, (s) => ({
    connected: s.connected,
    address: s.identity?.address ?? null,
    soundMuted: s.soundMuted,
    helpOpen: s.showHelp,
  }));
  return (
    <Header {...s} onToggleMute={() => controller.toggleMute()} onOpenHelp={() => controller.openHelp()} />
  );
}

function Banners({ controller }: Props) {
  const s = useGame(controller, (s) => ({ error: s.error, netError: s.netError }));
  return <BannerStack {...s} />;
}

function Notice({ controller }: Props) {
  return <NoticeToast notice={useGame(controller, (s) => s.notice)} />;
}

function HelpSheet({ controller }: Props) {
  const open = useGame(controller, (s) => s.showHelp);
  return open ? <HowToPlay onClose={() => controller.closeHelp()} /> : null;
}

function useCameraRef(controller: GameController) {
  return useCallback((handle: SkarrowMapHandle | null) => controller.attachCamera(handle), [controller]);
}

function FoundingMap({ controller }: Props) {
  const s = useGame(controller, (s) => ({
    claims: s.mapClaims,
    loadedStates: s.loadedStates,
    previewPos: s.foundPos,
    previewOk: s.spacingOk,
    previewSuggested: s.descentLayout.suggestsSpot,
    panDisabled: s.descentLayout.panDisabled,
    wayfindingHidden: s.descentLayout.wayfindingHidden,
  }));
  const onPick = useCallback((x: number, y: number) => controller.pickFoundingSpot(x, y), [controller]);
  return (
    <SkarrowMap
      key="founding"
      ref={useCameraRef(controller)}
      {...s}
      foundingMode
      onPickFoundingSpot={onPick}
    />
  );
}

function MainMap({ controller }: Props) {
  const s = useGame(controller, (s) => ({
    claims: s.mapClaims,
    loadedStates: s.loadedStates,
    ownClaimId: s.ownState?.claimId ?? null,
    selectedClaimId: s.selectedClaimId,
    justFounded: s.claimBloom,
    buildPuff: s.descent.beat5Puff,
    revealDistant: s.descent.beat4Reveal,
    flashClaimId: s.descent.beat7Flash,
    rangeRingVisible: s.rangeRingVisible,
    panDisabled: s.descentLayout.panDisabled,
    selectionDisabled: s.descentLayout.selectionDisabled,
    wayfindingHidden: s.descentLayout.wayfindingHidden,
  }));
  const onSelect = useCallback((id: string) => controller.selectClaim(id), [controller]);
  return <SkarrowMap key="main" ref={useCameraRef(controller)} {...s} onSelect={onSelect} />;
}

function MoveFloatSlot({ controller }: Props) {
  const s = useGame(controller, (s) => ({ status: s.moveStatus, hidden: s.descentLayout.moveFloatHidden }));
  return <MoveFloat {...s} />;
}

function FoundingSide({ controller }: Props) {
  const s = useGame(controller, (s) => ({
    name: s.foundName,
    spot: s.foundPos,
    spacingOk: s.spacingOk,
    anyClaims: s.acceptedClaims.length > 0,
    descentRunning: s.descentLayout.running,
    takeFocus: s.descentLayout.suggestsSpot,
    busy: s.busy,
    sync: s.sync,
  }));
  return (
    <FoundingPanel
      {...s}
      onName={(name) => controller.setFoundName(name)}
      onFound={() => void controller.onFound()}
    />
  );
}

function HomesteadSide({ controller }: Props) {
  const s = useGame(controller, (s) => ({
    connected: s.connected,
    neighborsInReach: s.neighborsInReach,
    ownState: s.ownState,
    view: s.view,
    lanternPulse: s.lanternPulse,
    tierShift: s.tierShift,
    ruinFlashIdx: s.ruinFlashIdx,
    busy: s.busy,
    sessionStartMs: s.sessionStartMs,
    loadedStates: s.loadedStates,
    selectedClaimId: s.selectedClaimId,
    selectedEntry: s.selectedEntry,
    selectedState: s.selectedState,
    selectedDist: s.selectedDist,
    expeditionEligible: s.expeditionEligible,
    expeditionReason: s.expeditionReason,
    descentMode: s.descentLayout.hud,
    tendHintSeen: s.hintSeen.tend,
    fullStores: s.fullStores,
  }));
  const actions = useMemo(
    () => ({
      onBuild: (kind: StructureKind) => void controller.onBuild(kind),
      onTend: (index: number) => void controller.onTend(index),
      onHarvest: () => void controller.onHarvest(),
      onExpedition: () => void controller.onExpedition(),
      onBeaconHoverChange: (hovering: boolean) => controller.setBeaconHover(hovering),
      onTendHintSeen: () => controller.dismissTendHint(),
    }),
    [controller],
  );
  const { ownState, view, fullStores, ...rest } = s;
  const fullStoresHint = useMemo(
    () => ({ salvage: fullStores.salvage.shown, biomass: fullStores.biomass.shown }),
    [fullStores],
  );
  if (ownState === null || view === null) return null;
  return (
    <Homestead
      {...rest}
      {...actions}
      ownState={ownState}
      viewBiomass={view.biomass}
      viewStructures={view.structures}
      viewBrightness={view.brightness}
      costs={BUILD_COSTS}
      fullStoresHint={fullStoresHint}
    />
  );
}

/** The one card over the map's bottom edge: the descent's (or beat 7's), else a coach card. */
function FloatSlot({ controller }: Props) {
  const s = useGame(controller, (s) => ({
    descentCard: s.descentLayout.card,
    showHelp: s.showHelp,
    beat7Active: s.descent.beat7Active,
    moveStatus: s.moveStatus,
    coachKind: s.coachKind,
    lastCoachKind: s.lastCoachKind,
  }));
  const { descentCard } = s;
  let card = null;
  if (s.showHelp) {
    // The sheet hides every card; the beat goes on.
  } else if (descentCard !== null) {
    const { gotIt, notNow } = descentCard;
    card = (
      <DescentCard
        kicker={descentCard.kicker}
        lines={descentCard.lines}
        {...(gotIt !== null
          ? {
              primary: {
                label: GOT_IT,
                onClick: () => controller.descentGotIt(),
                disabled: gotIt.disabled,
              },
            }
          : {})}
        {...(notNow
          ? { secondary: { label: DESCENT.notNow, onClick: () => controller.declineBeat7() } }
          : {})}
      />
    );
  } else if (!s.beat7Active && s.moveStatus === null && s.lastCoachKind !== null) {
    const kind = s.lastCoachKind;
    card = <CoachCard kind={kind} onGotIt={() => controller.dismissCoach(kind)} />;
  }
  const open = descentCard !== null || (s.coachKind !== null && !s.showHelp);
  return (
    <div className={`tut-float${open ? ' open' : ''}`} aria-live="polite">
      {card}
    </div>
  );
}
