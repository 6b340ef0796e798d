// The seafloor map alone with a crowded world: 500 accepted claims (`?claims=N`), the
// player's own among them with its range ring on. As in play, only the claims
// the player has loaded (`?loaded=N`, default 12: the own and those visited) carry a lit
// state; `?loaded=500` lights every pin of 500.

import { useEffect, useRef, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { SkarrowMap, type SkarrowMapHandle } from '../../../src/map/SkarrowMap.tsx';
import '../../../src/theme/theme.css';
import type { Brightness, ClaimState, MapClaim } from '../../../src/engine/skarrowEngine.ts';

const params = new URLSearchParams(location.search);
const CLAIMS = Number(params.get('claims') ?? 500);
const LOADED = Number(params.get('loaded') ?? 12);
const OWN = Math.floor(CLAIMS / 2);
const ZOOM = Number(params.get('zoom') ?? 1);
const tiers: Brightness[] = ['LIT', 'DIM', 'DARK'];
const claims: MapClaim[] = [];
const states = new Map<string, ClaimState>();
for (let i = 0; i < CLAIMS; i += 1) {
  // A square spiral of claims two units apart, like a well-settled space.
  const side = Math.ceil(Math.sqrt(CLAIMS));
  const x = ((i % side) - side / 2) * 2;
  const y = (Math.floor(i / side) - side / 2) * 2;
  const header = { v: 1 as const, kind: 'skarrow-claim' as const, name: `claim ${i}`, x, y };
  const claimId = `sha256:${i.toString(16).padStart(64, '0')}`;
  claims.push({ claimId, owner: `owner${i}`, header, ms: i, accepted: true });
  if (i % Math.max(1, Math.floor(CLAIMS / LOADED)) !== 0 && i !== OWN) continue;
  states.set(claimId, {
    header,
    owner: `owner${i}`,
    claimId,
    salvage: 20,
    biomass: 0,
    capSalvage: 40,
    capBiomass: 40,
    structures: [],
    brightness: tiers[i % 3]!,
    heartbeatDays: {},
    lastDay: 0,
    glow: 0,
    moves: [],
    expeditionDays: {},
  });
}

// A click selects, as the controller would have it; `?zoom=Z` looks at the origin at that zoom.
function CrowdedMap() {
  const [selected, setSelected] = useState(claims[10]!.claimId);
  const camera = useRef<SkarrowMapHandle>(null);
  useEffect(() => {
    if (ZOOM !== 1) camera.current?.flyTo(0, 0, ZOOM, 0);
  }, []);
  return (
    <SkarrowMap
      ref={camera}
      claims={claims}
      loadedStates={states}
      ownClaimId={claims[OWN]!.claimId}
      selectedClaimId={selected}
      onSelect={setSelected}
      rangeRingVisible
    />
  );
}

// For the browser test, which checks the pins the field holds against where every claim lies.
(window as unknown as { mapClaims: MapClaim[] }).mapClaims = claims;
createRoot(document.getElementById('root')!).render(<CrowdedMap />);
document.body.dataset.ready = '1';
