import { HEADER, TITLE } from '../text/words.ts';

export interface HeaderProps {
  connected: boolean;
  address: string | null;
  soundMuted: boolean;
  helpOpen: boolean;
  onToggleMute: () => void;
  onOpenHelp: () => void;
}

/** Characters of the address shown before the ellipsis. */
const ADDRESS_SHOWN = 12;

export function Header({ connected, address, soundMuted, helpOpen, onToggleMute, onOpenHelp }: HeaderProps) {
  return (
    <header className="game-header">
      <h1>{TITLE}</h1>
      <div className="status-line">
        <span className={`status-dot${connected ? ' on' : ''}`} aria-hidden="true" />
        <span>{connected ? HEADER.connected : HEADER.adrift}</span>
        {address !== null && (
          <>
            <span aria-hidden="true">·</span>
            <code title={address}>{address.slice(0, ADDRESS_SHOWN)}…</code>
          </>
        )}
        <button
          type="button"
          className="mute-chip"
          title={HEADER.muteTitle(soundMuted)}
          aria-label={HEADER.muteLabel(soundMuted)}
          onClick={onToggleMute}
        >
          {soundMuted ? '🔇' : '🔊'}
        </button>
        {!helpOpen && (
          <button type="button" className="link help-link" onClick={onOpenHelp}>
            {HEADER.howToPlay}
          </button>
        )}
      </div>
    </header>
  );
}
