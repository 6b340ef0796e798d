// The React binding of the game controller: one snapshot in, gestures out. The
// screen is the controller's choice; this file only lays it out.

import { useCallback, useEffect, useSyncExternalStore } from 'react';
import type { GameController, GameState } from './controller/GameController.ts';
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
import { FoundingPanel } from './screens/FoundingPanel.tsx';
import { Header } from './screens/Header.tsx';
import { MoveFloat } from './screens/MoveFloat.tsx';
import { SkarrowMap, type SkarrowMapHandle } from './map/SkarrowMap.tsx';
import { Homestead } from './homestead/Homestead.tsx';
import { HowToPlay } from './teach/HowToPlay.tsx';
import { prefersReducedMotion } from './lib/reducedMotion.ts';
import { DescentCard, DescentSkipLink } from './onboarding/DescentCard.tsx';
import { CoachCard } from './teach/CoachCard.tsx';
import { useDrawnMark } from './screens/drawnMark.ts';

export function App({ controller }: { controller: GameController }) {
  const s = useSyncExternalStore(controller.subscribe, controller.getSnapshot);

  // The first click anywhere may start sound; caught before any view handles it.
  useEffect(() => {
    const onFirst = () => controller.firstGesture();
    window.addEventListener('click', onFirst, { capture: true, once: true });
    return () => window.removeEventListener('click', onFirst, { capture: true });
  }, [controller]);

  return (
    <>
      <Abyss />
      <Screen s={s} controller={controller} />
    </>
  );
}

function Screen({ s, controller }: { s: GameState; controller: GameController }) {
  switch (s.screen) {
    case 'landing':
      return <LandingScreen onPlay={() => controller.pressPlay()} />;
    case 'lantern-search':
      return <LanternSearchScreen identityError={s.identityError} />;
    case 'sponsor-failure':
      return <SponsorFailureScreen onRetry={() => controller.retrySponsorship()} />;
    case 'kindling':
      return <KindlingScreen phase={s.sponsorPhase} />;
    case 'bloom':
      return <BloomBeat onEnd={() => controller.endBloom()} reducedMotion={prefersReducedMotion()} />;
    case 'charting':
      return <ChartingScreen />;
    case 'founding':
    case 'homestead-loading':
    case 'main':
      return <GameShell s={s} controller={controller} />;
  }
}

function GameShell({ s, controller }: { s: GameState; controller: GameController }) {
  useDrawnMark('skarrow:main-drawn', s.screen === 'main');
  const cameraRef = useCallback(
    (handle: SkarrowMapHandle | null) => controller.attachCamera(handle),
    [controller],
  );
  const layout = s.descentLayout;
  const header = (
    <Header
      connected={s.connected}
      address={s.identity?.address ?? null}
      soundMuted={s.soundMuted}
      helpOpen={s.showHelp}
      onToggleMute={() => controller.toggleMute()}
      onOpenHelp={() => controller.openHelp()}
    />
  );
  const help = s.showHelp && <HowToPlay onClose={() => controller.closeHelp()} />;

  if (s.screen === 'homestead-loading') {
    return (
      <div className="shell">
        {header}
        <HomesteadLoadingScreen />
        {help}
      </div>
    );
  }

  const founding = s.screen === 'founding';
  const floatSlot = <FloatSlot s={s} controller={controller} />;
  const ownState = s.ownState;
  const view = s.view;

  return (
    <div className="shell">
      {header}
      <BannerStack error={s.error} netError={s.netError} />
      <div className="game-area">
        <div className="board-stage">
          {founding ? (
            <SkarrowMap
              key="founding"
              ref={cameraRef}
              claims={s.mapClaims}
              loadedStates={s.loadedStates}
              foundingMode
              previewPos={s.foundPos}
              previewOk={s.spacingOk}
              previewSuggested={layout.suggestsSpot}
              onPickFoundingSpot={(x, y) => controller.pickFoundingSpot(x, y)}
              panDisabled={layout.panDisabled}
              wayfindingHidden={layout.wayfindingHidden}
            />
          ) : (
            <SkarrowMap
              key="main"
              ref={cameraRef}
              claims={s.mapClaims}
              loadedStates={s.loadedStates}
              ownClaimId={ownState?.claimId ?? null}
              selectedClaimId={s.selectedClaimId}
              onSelect={(id) => controller.selectClaim(id)}
              justFounded={s.claimBloom}
              buildPuff={s.descent.beat5Puff}
              revealDistant={s.descent.beat4Reveal}
              flashClaimId={s.descent.beat7Flash}
              rangeRingVisible={s.rangeRingVisible}
              panDisabled={layout.panDisabled}
              selectionDisabled={layout.selectionDisabled}
              wayfindingHidden={layout.wayfindingHidden}
            />
          )}
          <MoveFloat status={s.moveStatus} hidden={layout.moveFloatHidden} />
          {floatSlot}
          {layout.running && <DescentSkipLink onSkip={() => controller.skipDescent()} />}
        </div>
        {!layout.sidePanelHidden && (
          <aside className="status">
            {founding ? (
              <FoundingPanel
                name={s.foundName}
                spot={s.foundPos}
                spacingOk={s.spacingOk}
                anyClaims={s.acceptedClaims.length > 0}
                descentRunning={layout.running}
                takeFocus={layout.suggestsSpot}
                busy={s.busy}
                onName={(name) => controller.setFoundName(name)}
                onFound={() => void controller.onFound()}
              />
            ) : (
              ownState !== null &&
              view !== null && (
                <Homestead
                  connected={s.connected}
                  neighborsInReach={s.neighborsInReach}
                  ownState={ownState}
                  viewBiomass={view.biomass}
                  viewStructures={view.structures}
                  viewBrightness={view.brightness}
                  lanternPulse={s.lanternPulse}
                  tierShift={s.tierShift}
                  ruinFlashIdx={s.ruinFlashIdx}
                  busy={s.busy}
                  sessionStartMs={s.sessionStartMs}
                  costs={BUILD_COSTS}
                  loadedStates={s.loadedStates}
                  selectedClaimId={s.selectedClaimId}
                  selectedEntry={s.selectedEntry}
                  selectedState={s.selectedState}
                  selectedDist={s.selectedDist}
                  expeditionEligible={s.expeditionEligible}
                  expeditionReason={s.expeditionReason}
                  onBuild={(kind) => void controller.onBuild(kind)}
                  onTend={(index) => void controller.onTend(index)}
                  onHarvest={() => void controller.onHarvest()}
                  onExpedition={() => void controller.onExpedition()}
                  onBeaconHoverChange={(hovering) => controller.setBeaconHover(hovering)}
                  descentMode={layout.hud}
                />
              )
            )}
          </aside>
        )}
      </div>
      {!founding && <NoticeToast notice={s.notice} />}
      {help}
    </div>
  );
}

/** The one card over the map's bottom edge: the descent's (or beat 7's), else a coach card. */
function FloatSlot({ s, controller }: { s: GameState; controller: GameController }) {
  const descentCard = s.descentLayout.card;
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
                label: 'Got it',
                onClick: () => controller.descentGotIt(),
                disabled: gotIt.disabled,
              },
            }
          : {})}
        {...(notNow ? { secondary: { label: 'not now', onClick: () => controller.declineBeat7() } } : {})}
      />
    );
  } else if (!s.descent.beat7Active && s.moveStatus === null && s.lastCoachKind !== null) {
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
