import { COACH, GOT_IT } from '../text/words.ts';
import { RichText } from '../text/RichText.tsx';
import type { CoachKind } from './teachHints.ts';

/** A one-time note over the map; never modal, dismissed only by its own button. */
export function CoachCard({ kind, onGotIt }: { kind: CoachKind; onGotIt: () => void }) {
  const { kicker, body } = COACH[kind];
  return (
    <div className="tut-card" role="note" aria-label={kicker}>
      <span className="tut-shimmer" aria-hidden="true" />
      <div className="tut-kicker">
        <span className="tut-kicker-label">{kicker}</span>
      </div>
      <div className="tut-body">
        <p>
          <RichText parts={body} />
        </p>
      </div>
      <div className="tut-actions">
        <button type="button" className="btn primary" onClick={onGotIt}>
          {GOT_IT}
        </button>
      </div>
    </div>
  );
}
