import { useEffect, useRef } from 'react';
import { NAME_MAX_LENGTH } from '../controller/gameRules.ts';
import { catchingUp, type NodeSync } from '../controller/nodeSync.ts';
import { CatchingUp } from './CatchingUp.tsx';

export interface FoundingPanelProps {
  name: string;
  spot: { x: number; y: number } | null;
  spacingOk: boolean;
  anyClaims: boolean;
  descentRunning: boolean;
  /** The name input takes the keyboard focus (the descent's first beat). */
  takeFocus?: boolean;
  busy: boolean;
  /** Where the node stands; founding waits while it catches up. */
  sync?: NodeSync | null;
  onName: (name: string) => void;
  onFound: () => void;
}

/** The spot as the panel writes it: "(x, y)". */
export function spotText(spot: { x: number; y: number }): string {
  return `(${spot.x}, ${spot.y})`;
}

export function FoundingPanel({
  name,
  spot,
  spacingOk,
  anyClaims,
  descentRunning,
  takeFocus,
  busy,
  sync = null,
  onName,
  onFound,
}: FoundingPanelProps) {
  const waiting = catchingUp(sync);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (takeFocus === true) input.current?.focus();
  }, [takeFocus]);
  const ready = spot !== null && spacingOk && name.trim() !== '' && !busy && !waiting;
  return (
    <section className="founding-panel" aria-labelledby="found-title">
      <h2 className="panel-title" id="found-title">
        Found your homestead
      </h2>
      <input
        ref={input}
        className="name-input"
        type="text"
        value={name}
        maxLength={NAME_MAX_LENGTH}
        placeholder="Name your claim"
        aria-label="Name your claim"
        onChange={(event) => onName(event.target.value)}
      />
      <p className="fine found-spot">
        {spot === null
          ? 'Click the map to choose a spot.'
          : `${spotText(spot)} — ${spacingOk ? 'clear ground' : 'too close'}`}
      </p>
      {anyClaims && !descentRunning && (
        <p className="fine muted">Settle near the lights, or claim the dark.</p>
      )}
      <button type="button" className="btn primary" disabled={!ready} onClick={onFound}>
        Found claim
      </button>
      {waiting && sync !== null ? (
        <>
          <CatchingUp sync={sync} />
          <p className="fine chain-note">Founding waits until your lantern holds the whole world.</p>
        </>
      ) : (
        <p className="fine chain-note">Takes a few moments.</p>
      )}
    </section>
  );
}
