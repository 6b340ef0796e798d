import { useEffect, useRef } from 'react';
import { NAME_MAX_LENGTH } from '../controller/gameRules.ts';
import { catchingUp, type NodeSync } from '../controller/nodeSync.ts';
import { FOUNDING } from '../text/words.ts';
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
        {FOUNDING.title}
      </h2>
      <input
        ref={input}
        className="name-input"
        type="text"
        value={name}
        maxLength={NAME_MAX_LENGTH}
        placeholder={FOUNDING.namePrompt}
        aria-label={FOUNDING.namePrompt}
        onChange={(event) => onName(event.target.value)}
      />
      <p className="fine found-spot">{spot === null ? FOUNDING.pickSpot : FOUNDING.spot(spot, spacingOk)}</p>
      {anyClaims && !descentRunning && <p className="fine muted">{FOUNDING.settle}</p>}
      <button type="button" className="btn primary" disabled={!ready} onClick={onFound}>
        {FOUNDING.found}
      </button>
      {waiting && sync !== null ? (
        <>
          <CatchingUp sync={sync} />
          <p className="fine chain-note">{FOUNDING.waitsForWorld}</p>
        </>
      ) : (
        <p className="fine chain-note">{FOUNDING.takesMoments}</p>
      )}
    </section>
  );
}
