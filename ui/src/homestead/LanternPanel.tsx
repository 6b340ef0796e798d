import { useEffect, useRef, useState } from 'react';
import type { Brightness, ClaimState } from '../engine/skarrowEngine.ts';
import { METER_SEGMENTS, formatUptime, lanternFigures, meterLine } from './lanternFigures.ts';
import { classes, reveal } from './panelStyle.ts';
import { HOMESTEAD } from '../text/words.ts';

/** Ticks once a second so the clock-derived figures move between polls. */
function useClock(now: () => number): number {
  const clock = useRef(now);
  useEffect(() => {
    clock.current = now;
  }, [now]);
  const [nowMs, setNowMs] = useState(now);
  useEffect(() => {
    const id = setInterval(() => setNowMs(clock.current()), 1000);
    return () => clearInterval(id);
  }, []);
  return nowMs;
}

export interface LanternPanelProps {
  ownState: ClaimState;
  brightness: Brightness;
  neighborsInReach: number | null;
  pulsing: boolean;
  shifting: boolean;
  sessionStartMs: number;
  now: () => number;
  revealing: boolean;
}

/** The lantern: its tier, today's beats, neighbours in reach and the week's meter. */
export function LanternPanel(p: LanternPanelProps) {
  const nowMs = useClock(p.now);
  const figures = lanternFigures(p.ownState, p.brightness, nowMs);
  const r = reveal(p.revealing, 0);
  return (
    <section className={classes('lantern-panel', r.className)} style={r.style}>
      <div
        className={classes(
          'hs-lantern-icon',
          `hs-tier-${p.brightness.toLowerCase()}`,
          p.pulsing && 'hs-pulsing',
          p.shifting && 'hs-shifting',
        )}
        aria-hidden="true"
      >
        <span className="hs-lantern-glow" />
        <span className="hs-lantern-flame" />
      </div>
      <div className="hs-lantern-text">
        <div className="hs-tier-word">{p.brightness}</div>
        <div className="fine" title={HOMESTEAD.burning(formatUptime(nowMs - p.sessionStartMs))}>
          {HOMESTEAD.beatsToday(figures.hbToday)}
        </div>
        {p.neighborsInReach !== null && (
          <div className="fine">{HOMESTEAD.neighborsInReach(p.neighborsInReach)}</div>
        )}
        <div
          className="hs-meter"
          title={HOMESTEAD.weekOf(figures.hbWeek, figures.target)}
          data-filled={figures.filled}
        >
          {Array.from({ length: METER_SEGMENTS }, (_, i) => (
            <span key={i} className={classes('hs-seg', i < figures.filled && 'hs-on')} />
          ))}
        </div>
        <div className="fine">{meterLine(figures.hbWeek, p.brightness)}</div>
      </div>
    </section>
  );
}
