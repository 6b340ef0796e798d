import { INTEGRITY_MAX, TEND_COST, type Structure } from '../engine/skarrowEngine.ts';
import { STRUCTURES } from '../lib/structures.ts';
import { integrityBand } from './lanternFigures.ts';
import { classes, fillPercent, reveal } from './panelStyle.ts';
import { GOT_IT, HOMESTEAD } from '../text/words.ts';

export interface StructuresPanelProps {
  structures: readonly Structure[];
  viewBiomass: number;
  busy: boolean;
  ruinFlashIdx: ReadonlySet<number>;
  flashStructureIdx: number | null;
  tendHint: boolean;
  onTendHintSeen: () => void;
  onTend: (index: number) => void;
  revealing: boolean;
}

/** One row per projected structure with its integrity and tend link; the tend hint floats above. */
export function StructuresPanel(p: StructuresPanelProps) {
  const r = reveal(p.revealing, 2);
  return (
    <section className={classes('structures', r.className)} style={r.style}>
      <div className="panel-title">{HOMESTEAD.structuresTitle}</div>
      {p.tendHint && (
        <div className="hs-tend-hint" role="note">
          <span>{HOMESTEAD.tendHint}</span>
          <button type="button" className="link" onClick={p.onTendHintSeen}>
            {GOT_IT}
          </button>
        </div>
      )}
      {p.structures.length === 0 ? (
        <p className="fine muted">{HOMESTEAD.nothingBuilt}</p>
      ) : (
        <ul className="hs-structure-list">
          {p.structures.map((s, i) => {
            const info = STRUCTURES[s.kind];
            return (
              <li
                key={i}
                className={classes(
                  'hs-structure-row',
                  s.ruined && 'hs-ruin',
                  p.ruinFlashIdx.has(i) && 'hs-collapsing',
                )}
              >
                <span className="hs-structure-icon" aria-hidden="true">
                  {info.icon}
                </span>
                <span className="hs-structure-name">{info.name}</span>
                {s.ruined ? (
                  <span className="hs-ruin-badge">{HOMESTEAD.ruin}</span>
                ) : (
                  <div
                    className={classes(
                      'hs-int-bar',
                      `hs-band-${integrityBand(s.integrity)}`,
                      p.flashStructureIdx === i && 'hs-flash',
                    )}
                    title={HOMESTEAD.integrity(s.integrity, INTEGRITY_MAX)}
                  >
                    <div className="hs-bar-fill" style={{ width: fillPercent(s.integrity, INTEGRITY_MAX) }} />
                  </div>
                )}
                <button
                  type="button"
                  className="link"
                  disabled={p.busy || s.ruined || p.viewBiomass < TEND_COST}
                  onClick={() => p.onTend(i)}
                >
                  {HOMESTEAD.tend}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
