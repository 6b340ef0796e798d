import { useEffect } from 'react';

/** Marks on the page's performance timeline when a screen was first drawn (read by benchmarks). */
export function useDrawnMark(name: 'skarrow:landing-drawn' | 'skarrow:main-drawn'): void {
  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      try {
        if (performance.getEntriesByName(name).length === 0) performance.mark(name);
      } catch {
        // a timeline that cannot be written is no concern of the game
      }
    });
    return () => cancelAnimationFrame(frame);
  }, [name]);
}
