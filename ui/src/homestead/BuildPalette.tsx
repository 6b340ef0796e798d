import type { StructureKind } from '../engine/skarrowEngine.ts';
import { BUILD_ORDER, STRUCTURES } from '../lib/structures.ts';
import { classes, reveal } from './panelStyle.ts';
import { HOMESTEAD } from '../text/words.ts';

export interface BuildPaletteProps {
  salvage: number;
  costs: Readonly<Record<StructureKind, number>>;
  busy: boolean;
  /** The descent's fifth beat: the kelp farm is the one live card and pulses; the others are ghosts. */
  onlyFarm: boolean;
  onBuild: (kind: StructureKind) => void;
  onBeaconEnter: () => void;
  onBeaconLeave: () => void;
  revealing: boolean;
}

/** The three build cards, kelp farm, storehouse, beacon, each with its price. */
export function BuildPalette(p: BuildPaletteProps) {
  const r = reveal(p.revealing, 3);
  return (
    <section className={classes('build-palette', r.className)} style={r.style}>
      <div className="panel-title">{HOMESTEAD.buildTitle}</div>
      <div className="hs-build-cards">
        {BUILD_ORDER.map((kind) => {
          const info = STRUCTURES[kind];
          const ghost = p.onlyFarm && kind !== 'farm';
          const suggested = p.onlyFarm && kind === 'farm';
          const beacon = kind === 'beacon';
          return (
            <button
              key={kind}
              type="button"
              className={classes('hs-build-card', ghost && 'hs-ghost', suggested && 'hs-suggested')}
              data-kind={kind}
              disabled={p.busy || p.salvage < p.costs[kind] || ghost}
              onClick={() => p.onBuild(kind)}
              onPointerEnter={beacon ? p.onBeaconEnter : undefined}
              onPointerLeave={beacon ? p.onBeaconLeave : undefined}
            >
              <span className="hs-build-icon" aria-hidden="true">
                {info.icon}
              </span>
              <span className="hs-build-head">
                <span className="hs-build-name">{info.name}</span>
                <span className="hs-price-chip">{HOMESTEAD.price(p.costs[kind])}</span>
              </span>
              <span className="fine hs-build-blurb">{info.blurb}</span>
            </button>
          );
        })}
      </div>
    </section>
  );
}
