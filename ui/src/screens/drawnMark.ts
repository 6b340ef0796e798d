import { useEffect } from 'react';

/**
 * Marks on the page's performance timeline when a screen was first drawn (read by benchmarks).
 * `shown` lets a view shared by several screens mark only one of them without changing what it
 * renders, so React keeps its subtree across the change of screen.
 */
export function useDrawnMark(name: 'skarrow:landing-drawn' | 'skarrow:main-drawn', shown = true): void {
  useEffect(() => {
    if (!shown) return;
    const frame = requestAnimationFrame(() => {
      try {
        if (performance.getEntriesByName(name).length === 0) performance.mark(name);
      } catch {
        // a timeline that cannot be written is no concern of the game
      }
    });
    return () => cancelAnimationFrame(frame);
  }, [name, shown]);
}
