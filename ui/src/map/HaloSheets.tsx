// The pins' halos, and the dots of dim pins, drawn as a few sheets over the pins instead
// of inside each pin.
//
// Every lit halo breathes and every dim halo and dot flickers on the same clock, so a
// whole tier can move as one layer: the sheet's opacity animates on the compositor while
// what it holds stays still, once painted. Inside their pins, every breathing or
// flickering halo and dot was a layer of its own, and so was every pin drawn over one
// (about a thousand layers with 500 claims loaded): the browser re-layered all of them on
// every frame of a drag.
//
// Over the pins, not beneath: a halo lay over its own pin's label and under its dot; a
// halo has its dot's colour, so over the dot it changes nothing there, while beneath the
// labels it would have changed every one of them.
//
// A lit halo swells as it breathes; a sheet cannot scale each halo about its own centre,
// so the swell is drawn as two sheets, the halos at rest size and at full swell, whose
// opacities cross over the breath (see the keyframes in map.css).

import { memo, type CSSProperties } from 'react';
import type { Brightness, ClaimState, MapClaim } from '../engine/skarrowEngine.ts';
import { UNIT_PX, twinkleDelayMs } from './mapGeometry.ts';

interface HaloSheetsProps {
  accepted: readonly MapClaim[];
  loadedStates: ReadonlyMap<string, ClaimState>;
  ownClaimId: string | null;
  revealDistant: boolean;
  selectedClaimId: string | null;
  /** A dim pin's dot lives here, so its hover and flash do too. */
  hoveredId: string | null;
  flashClaimId: string | null;
}

interface Halo {
  claim: MapClaim;
  delayMs: number | undefined;
}

/**
 * Whether a pin's dot is drawn in the dim sheet rather than in the pin: a dim dot is,
 * except on the own and the selected pin, whose ring and outline must stay over it.
 */
export function dotInSheet(
  claimId: string,
  brightness: Brightness | undefined,
  ownClaimId: string | null,
  selectedClaimId: string | null,
): boolean {
  return brightness === 'DIM' && claimId !== ownClaimId && claimId !== selectedClaimId;
}

/** The sheets from back to front: which tier each holds and its extra class. */
const SHEETS: ReadonlyArray<{ tier: Brightness; className: string }> = [
  { tier: 'DARK', className: 'halo-sheet dark' },
  { tier: 'DIM', className: 'halo-sheet dim' },
  { tier: 'LIT', className: 'halo-sheet lit rest' },
  { tier: 'LIT', className: 'halo-sheet lit swell' },
];

export const HaloSheets = memo(function HaloSheets({
  accepted,
  loadedStates,
  ownClaimId,
  revealDistant,
  selectedClaimId,
  hoveredId,
  flashClaimId,
}: HaloSheetsProps) {
  const byTier: Record<Brightness, Halo[]> = { LIT: [], DIM: [], DARK: [] };
  let otherIndex = 0;
  for (const claim of accepted) {
    const isOwn = claim.claimId === ownClaimId;
    // The same stagger as the pins' twinkle: index among the other accepted claims.
    const delayMs = revealDistant && !isOwn ? twinkleDelayMs(otherIndex) : undefined;
    if (!isOwn) otherIndex++;
    const brightness = loadedStates.get(claim.claimId)?.brightness;
    if (brightness) byTier[brightness].push({ claim, delayMs });
  }
  const place = ({ claim, delayMs }: Halo): CSSProperties => ({
    left: `${claim.header.x * UNIT_PX}px`,
    top: `${claim.header.y * UNIT_PX}px`,
    animationDelay: delayMs === undefined ? undefined : `${delayMs}ms`,
  });
  return (
    <>
      {SHEETS.map(({ tier, className }) =>
        byTier[tier].length === 0 ? null : (
          <div key={className} className={className} aria-hidden="true">
            {byTier[tier].map((halo) => (
              <span
                key={halo.claim.claimId}
                className={halo.delayMs === undefined ? 'pin-halo' : 'pin-halo twinkle'}
                data-halo-of={halo.claim.claimId}
                style={place(halo)}
              />
            ))}
            {tier === 'DIM' &&
              byTier.DIM.map((halo) => {
                const { claimId } = halo.claim;
                if (!dotInSheet(claimId, 'DIM', ownClaimId, selectedClaimId)) return null;
                const classes = [
                  'pin-dot',
                  halo.delayMs !== undefined && 'twinkle',
                  claimId === hoveredId && 'hovered',
                  claimId === flashClaimId && 'flash',
                ];
                return (
                  <span
                    key={`dot-${claimId}`}
                    className={classes.filter(Boolean).join(' ')}
                    data-dot-of={claimId}
                    style={place(halo)}
                  />
                );
              })}
          </div>
        ),
      )}
    </>
  );
});
