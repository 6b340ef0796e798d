// The centred screens a player passes through before the seafloor shows.

import type { ReactNode } from 'react';
import { KindlingCeremony } from './KindlingCeremony.tsx';
import { useDrawnMark } from './drawnMark.ts';
import { BOOT, TITLE } from '../text/words.ts';

function BootColumn({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <main className={`boot${className ? ` ${className}` : ''}`}>
      <h1 className="boot-title">{TITLE}</h1>
      {children}
    </main>
  );
}

export function LandingScreen({ onPlay }: { onPlay: () => void }) {
  useDrawnMark('skarrow:landing-drawn');
  return (
    <BootColumn className="landing">
      <p className="muted">{BOOT.landingLine}</p>
      <button type="button" className="btn primary boot-cta" onClick={onPlay}>
        {BOOT.play}
      </button>
      <p className="fine landing-fine">{BOOT.landingFine}</p>
    </BootColumn>
  );
}

export function LanternSearchScreen({ identityError }: { identityError: string | null }) {
  return (
    <BootColumn>
      <p className="muted">{BOOT.findingLantern}</p>
      {identityError !== null && (
        <p className="fine" role="status">
          {identityError}
        </p>
      )}
    </BootColumn>
  );
}

export function SponsorFailureScreen({ onRetry }: { onRetry: () => void }) {
  return (
    <BootColumn>
      <p className="muted">{BOOT.sponsorFailure}</p>
      <button type="button" className="btn primary boot-cta" onClick={onRetry}>
        {BOOT.tryAgain}
      </button>
    </BootColumn>
  );
}

export function KindlingScreen({ phase }: { phase: string | null }) {
  return (
    <BootColumn className="kindling-screen">
      <KindlingCeremony phase={phase} />
      <p className="fine">{BOOT.kindlingFine}</p>
    </BootColumn>
  );
}

export function ChartingScreen() {
  return (
    <BootColumn>
      <p className="muted">{BOOT.charting}</p>
    </BootColumn>
  );
}

/** Under the shell's header, so it carries no title of its own. */
export function HomesteadLoadingScreen() {
  return (
    <main className="boot homestead-loading">
      <p className="muted">{BOOT.loadingHomestead}</p>
    </main>
  );
}
