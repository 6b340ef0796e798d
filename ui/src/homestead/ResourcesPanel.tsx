import type { ClaimState } from '../engine/skarrowEngine.ts';
import { half } from '../lib/display.ts';
import { HOMESTEAD } from '../text/words.ts';
import { classes, fillPercent, reveal } from './panelStyle.ts';

function ResourceRow(p: {
  resource: keyof typeof HOMESTEAD.resources;
  stock: number;
  cap: number;
  fillClass: string;
  flash: boolean;
  hint: boolean;
}) {
  return (
    <div className="hs-res-row" data-resource={p.resource}>
      <span className="hs-res-label">{HOMESTEAD.resources[p.resource]}</span>
      <div className={classes('hs-bar', p.flash && 'hs-flash')}>
        <div className={classes('hs-bar-fill', p.fillClass)} style={{ width: fillPercent(p.stock, p.cap) }} />
      </div>
      <span className="hs-res-value">
        <b>{half(p.stock)}</b>/{half(p.cap)}
      </span>
      {p.hint && <div className="fine hs-full-hint">{HOMESTEAD.fullStores}</div>}
    </div>
  );
}

export interface ResourcesPanelProps {
  ownState: ClaimState;
  viewBiomass: number;
  flashBiomass: boolean;
  /** The full-stores hints (the controller decides when they show). */
  salvageHint: boolean;
  biomassHint: boolean;
  canHarvest: boolean;
  onHarvest: () => void;
  revealing: boolean;
}

/** Salvage (banked) and biomass (projected) against their caps, and the harvest link. */
export function ResourcesPanel(p: ResourcesPanelProps) {
  const r = reveal(p.revealing, 1);
  return (
    <section className={classes('resources', r.className)} style={r.style}>
      <ResourceRow
        resource="salvage"
        stock={p.ownState.salvage}
        cap={p.ownState.capSalvage}
        fillClass="hs-fill-salvage"
        flash={false}
        hint={p.salvageHint}
      />
      <ResourceRow
        resource="biomass"
        stock={p.viewBiomass}
        cap={p.ownState.capBiomass}
        fillClass="hs-fill-biomass"
        flash={p.flashBiomass}
        hint={p.biomassHint}
      />
      {p.viewBiomass !== p.ownState.biomass && (
        <button
          type="button"
          className="link hs-harvest"
          title={HOMESTEAD.harvestTitle}
          disabled={!p.canHarvest}
          onClick={p.onHarvest}
        >
          {HOMESTEAD.harvest}
        </button>
      )}
    </section>
  );
}
