// The centred screens a player passes through before the seafloor shows.

import type { ReactNode } from 'react';
import { KindlingCeremony } from './KindlingCeremony.tsx';
import { useDrawnMark } from './drawnMark.ts';

export const TITLE = '🏮 The Skarrow';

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
      <p className="muted">Homestead the lightless seafloor. While The Skarrow runs, your lantern burns.</p>
      <button type="button" className="btn primary boot-cta" onClick={onPlay}>
        Play
      </button>
      <p className="fine landing-fine">No account, no cloud — your key lives on this machine.</p>
    </BootColumn>
  );
}

export function LanternSearchScreen({ identityError }: { identityError: string | null }) {
  return (
    <BootColumn>
      <p className="muted">Finding your lantern…</p>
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
      <p className="muted">First light is slow to catch — try again shortly.</p>
      <button type="button" className="btn primary boot-cta" onClick={onRetry}>
        Try again
      </button>
    </BootColumn>
  );
}

export function KindlingScreen({ phase }: { phase: string | null }) {
  return (
    <BootColumn className="kindling-screen">
      <KindlingCeremony phase={phase} />
      <p className="fine">Kindling takes a minute — once, then never again.</p>
    </BootColumn>
  );
}

export function ChartingScreen() {
  return (
    <BootColumn>
      <p className="muted">Charting the skarrow…</p>
    </BootColumn>
  );
}

/** Under the shell's header, so it carries no title of its own. */
export function HomesteadLoadingScreen() {
  return (
    <main className="boot homestead-loading">
      <p className="muted">Loading your homestead…</p>
    </main>
  );
}
