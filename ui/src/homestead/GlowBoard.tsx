import type { ClaimState } from '../engine/skarrowEngine.ts';
import { rankByGlow } from './lanternFigures.ts';
import { classes, reveal } from './panelStyle.ts';
import { HOMESTEAD } from '../text/words.ts';

/** Every loaded claim ranked by glow; nothing until one is loaded. */
export function GlowBoard(p: {
  loadedStates: ReadonlyMap<string, ClaimState>;
  ownClaimId: string;
  revealing: boolean;
}) {
  const ranked = rankByGlow(p.loadedStates);
  if (ranked.length === 0) return null;
  const r = reveal(p.revealing, 4);
  return (
    <section className={classes('glow-board', r.className)} style={r.style}>
      <div className="panel-title">{HOMESTEAD.glowTitle}</div>
      <ol className="hs-glow-rows">
        {ranked.map(({ rank, claimId, state }) => {
          const own = claimId === p.ownClaimId;
          return (
            <li key={claimId} className={classes('hs-glow-row', own && 'hs-own')}>
              <span className="hs-rank">{rank}</span>
              <span className="hs-glow-name">{state.header.name || HOMESTEAD.unnamed}</span>
              {own && <span className="hs-you">{HOMESTEAD.you}</span>}
              <span className="hs-glow-value">{state.glow}</span>
            </li>
          );
        })}
      </ol>
      <p className="fine">{HOMESTEAD.glowFine}</p>
    </section>
  );
}
