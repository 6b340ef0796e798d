// The guided descent's card in the floating slot, and its skip link.

import { DESCENT } from '../text/words.ts';

export interface DescentCardProps {
  kicker: string;
  lines: readonly string[];
  primary?: { label: string; onClick: () => void; disabled?: boolean };
  secondary?: { label: string; onClick: () => void };
}

/** A card of the shared glass surface: the first line is its message, later ones fine print. */
export function DescentCard({ kicker, lines, primary, secondary }: DescentCardProps) {
  return (
    <div className="tut-card" role="note" aria-label={kicker}>
      <span className="tut-shimmer" aria-hidden="true" />
      <div className="tut-kicker">
        <span className="tut-kicker-label">{kicker}</span>
      </div>
      <div className="tut-body">
        {lines.map((line, i) => (
          <p key={line} className={i === 0 ? undefined : 'fine'}>
            {line}
          </p>
        ))}
      </div>
      {(primary !== undefined || secondary !== undefined) && (
        <div className="tut-actions">
          {primary !== undefined && (
            <button
              type="button"
              className="btn primary"
              disabled={primary.disabled}
              onClick={primary.onClick}
            >
              {primary.label}
            </button>
          )}
          {secondary !== undefined && (
            <button type="button" className="link" onClick={secondary.onClick}>
              {secondary.label}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

export function DescentSkipLink({ onSkip }: { onSkip: () => void }) {
  return (
    <button type="button" className="link descent-skip" onClick={onSkip}>
      {DESCENT.skip}
    </button>
  );
}
