import { CLAIM_MIN_SPACING } from '../engine/skarrowEngine.ts';
import type { CoachKind } from './teachHints.ts';

const KICKERS: Readonly<Record<CoachKind, string>> = {
  found: '🏮 Founding a homestead',
  lantern: '🏮 Your lantern',
};

function Body({ kind }: { kind: CoachKind }) {
  if (kind === 'found') {
    return (
      <p>
        One shared seafloor. Claim ground <b>{CLAIM_MIN_SPACING}+ units</b> from any neighbor.
      </p>
    );
  }
  return <p>Your lantern burns while the game runs. Brighter lantern, faster farms.</p>;
}

/** A one-time note over the map; never modal, dismissed only by its own button. */
export function CoachCard({ kind, onGotIt }: { kind: CoachKind; onGotIt: () => void }) {
  return (
    <div className="tut-card" role="note" aria-label={KICKERS[kind]}>
      <span className="tut-shimmer" aria-hidden="true" />
      <div className="tut-kicker">
        <span className="tut-kicker-label">{KICKERS[kind]}</span>
      </div>
      <div className="tut-body">
        <Body kind={kind} />
      </div>
      <div className="tut-actions">
        <button type="button" className="btn primary" onClick={onGotIt}>
          Got it
        </button>
      </div>
    </div>
  );
}
