import type { Brightness, ClaimState, MapClaim } from '../engine/skarrowEngine.ts';
import { classes } from './panelStyle.ts';
import { HOMESTEAD, unitsAway } from '../text/words.ts';

const TIER_ICON: Readonly<Record<Brightness, string>> = { LIT: '🏮', DIM: '🕯️', DARK: '🌑' };
const OWNER_PREFIX_CHARS = 12;

export interface SelectedPanelProps {
  ownClaimId: string;
  selectedClaimId: string;
  entry: MapClaim | null;
  state: ClaimState | null;
  dist: number | null;
  busy: boolean;
  eligible: boolean;
  reason: string | null;
  highlight: boolean;
  onExpedition: () => void;
}

/** The selected claim: its owner, lantern, glow and distance, and the expedition button. */
export function SelectedPanel(p: SelectedPanelProps) {
  return (
    <section className="selected-panel">
      <div className="panel-title hs-selected-name">{p.entry?.header.name || HOMESTEAD.thatClaim}</div>
      {p.state ? (
        <p className="fine">
          {HOMESTEAD.owner}{' '}
          {p.selectedClaimId === p.ownClaimId ? (
            <b>{HOMESTEAD.you}</b>
          ) : (
            <code title={p.state.owner}>{p.state.owner.slice(0, OWNER_PREFIX_CHARS)}…</code>
          )}
          {HOMESTEAD.lantern(TIER_ICON[p.state.brightness], p.state.brightness)}
          {HOMESTEAD.glow(p.state.glow)}
          {p.dist !== null && unitsAway(p.dist)}
        </p>
      ) : (
        <p className="fine muted">{HOMESTEAD.reaching}</p>
      )}
      <button
        type="button"
        className={classes('btn primary', p.highlight && 'hs-highlight')}
        disabled={p.busy || !p.eligible}
        onClick={p.onExpedition}
      >
        {HOMESTEAD.sendExpedition}
      </button>
      {p.reason && <p className="fine muted">{p.reason}</p>}
    </section>
  );
}
