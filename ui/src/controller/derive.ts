// The derived values of the controller's state, worked out from its stored
// fields and the time. Pure: the previous state is an input only so that lists
// and layouts whose inputs did not change keep their identity (the views
// compare by it, and the map list is filtered once per load).

import { chebyshev } from '../engine/skarrowEngine.ts';
import type { CoachKind } from '../teach/teachHints.ts';
import { descentLayout } from '../onboarding/beats.ts';
import {
  chooseScreen,
  countNeighborsInReach,
  expeditionEligibility,
  findMyClaim,
  spacingOk,
} from './gameRules.ts';
import { catchingUp } from './nodeSync.ts';
import type { Derived, GameState, StoredState } from './state.ts';

/** Which coach card wants the floating slot. */
export function chooseCoach(s: StoredState, hasOwnClaim: boolean): CoachKind | null {
  if (s.moveStatus !== null) return null;
  if (!hasOwnClaim && s.mapLoaded && s.sponsored) return s.coachSeen.found ? null : 'found';
  if (hasOwnClaim && s.ownState !== null && !s.coachSeen.lantern) return 'lantern';
  return null;
}

export function derive(s: StoredState, nowMs: number, previous: GameState | null): Derived {
  const worldSame =
    previous !== null &&
    previous.mapClaims === s.mapClaims &&
    previous.identity === s.identity &&
    previous.ownState === s.ownState;
  const myClaim = worldSame ? previous.myClaim : findMyClaim(s.mapClaims, s.identity);
  const acceptedClaims =
    previous !== null && previous.mapClaims === s.mapClaims
      ? previous.acceptedClaims
      : s.mapClaims.filter((c) => c.accepted);
  const neighborsInReach = worldSame
    ? previous.neighborsInReach
    : countNeighborsInReach(s.mapClaims, s.ownState);

  const selectedEntry =
    s.selectedClaimId === null ? null : (s.mapClaims.find((c) => c.claimId === s.selectedClaimId) ?? null);
  const selectedState = s.selectedClaimId === null ? null : (s.loadedStates.get(s.selectedClaimId) ?? null);
  const selectedDist =
    myClaim !== null && selectedEntry !== null
      ? chebyshev(myClaim.header.x, myClaim.header.y, selectedEntry.header.x, selectedEntry.header.y)
      : null;
  const target = selectedEntry?.header ?? selectedState?.header ?? null;
  const expedition = expeditionEligibility(s.ownState, s.selectedClaimId, target, nowMs);

  const screen = chooseScreen({
    landingDismissed: s.landingDismissed,
    hasIdentity: s.identity !== null,
    sponsorError: s.sponsorError,
    sponsored: s.sponsored,
    showBloom: s.showBloom,
    mapLoaded: s.mapLoaded,
    hasOwnClaim: myClaim !== null,
    ownLoaded: s.ownState !== null && s.view !== null,
  });
  const layoutScreen = screen === 'founding' ? 'founding' : 'main';
  const previousScreen = previous?.screen === 'founding' ? 'founding' : 'main';
  const layout =
    previous !== null && previous.descent === s.descent && previousScreen === layoutScreen
      ? previous.descentLayout
      : descentLayout(s.descent, layoutScreen);

  const coachKind = chooseCoach(s, myClaim !== null);
  return {
    screen,
    descentLayout: layout,
    myClaim,
    acceptedClaims,
    neighborsInReach,
    selectedEntry,
    selectedState,
    selectedDist,
    rangeRingVisible:
      s.selectedClaimId !== null || s.descent.beat7Active || s.beaconHover || s.beaconJustBuilt,
    spacingOk: spacingOk(s.mapClaims, s.foundPos),
    expeditionEligible: expedition.eligible,
    expeditionReason: expedition.reason,
    // Moves and founding also wait while the node is still gathering the world.
    busy: s.moveStatus !== null || catchingUp(s.sync),
    coachKind,
    // A card no longer wanted fades out with its content still drawn.
    lastCoachKind: coachKind ?? previous?.lastCoachKind ?? null,
  };
}
