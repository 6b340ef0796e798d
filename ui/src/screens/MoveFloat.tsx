import { useState } from 'react';
import type { MoveStatus } from '../controller/GameController.ts';

/** The submission in flight, over the map's bottom edge; keeps its last words while it fades. */
export function MoveFloat({ status, hidden }: { status: MoveStatus | null; hidden?: boolean }) {
  const [shown, setShown] = useState<MoveStatus | null>(status);
  if (status !== null && status !== shown) setShown(status);
  const open = status !== null && hidden !== true;
  return (
    <div className={`move-float${open ? ' open' : ''}`} aria-live="polite">
      {shown !== null && (
        <div className="move-card" aria-hidden={!open}>
          <span className="spinner sm" aria-hidden="true" />
          <span>
            {shown.label}
            {' — '}
            <em className="move-flavor">{shown.flavor}</em>
          </span>
        </div>
      )}
    </div>
  );
}
