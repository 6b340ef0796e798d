import { useEffect, useRef } from 'react';
import { CeremonyLantern } from './KindlingCeremony.tsx';
import { BOOT } from '../text/words.ts';

/** How long the bloom holds before the game moves on. */
export const BLOOM_MS = 1_200;

/** The lantern's first light. Ends after a moment, at a click, or at once under reduced motion. */
export function BloomBeat({ onEnd, reducedMotion }: { onEnd: () => void; reducedMotion: boolean }) {
  const ended = useRef(false);
  const end = useRef(onEnd);
  useEffect(() => {
    end.current = onEnd;
  });
  const finish = () => {
    if (ended.current) return;
    ended.current = true;
    end.current();
  };
  useEffect(() => {
    const timer = setTimeout(finish, reducedMotion ? 0 : BLOOM_MS);
    return () => clearTimeout(timer);
    // The beat's length is fixed when it is first shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <main className="boot bloom" onClick={finish}>
      <CeremonyLantern stage="bloom" />
      <p className="bloom-line">{BOOT.bloom}</p>
    </main>
  );
}
