// The rules sheet. Every number comes from the engine's constants at display time.

import { useEffect, useRef, type ReactNode } from 'react';
import {
  CLAIM_MIN_SPACING,
  DECAY_BASE,
  DECAY_DARK,
  DECAY_LIT,
  DIM_MIN,
  GLOW_PER_STRUCTURE_LIT_DAY,
  HB_CAP_PER_DAY,
  LIT_MIN,
  START_SALVAGE,
  TEND_COST,
  YIELD_DARK,
  YIELD_DIM,
  YIELD_LIT,
} from '../engine/skarrowEngine.ts';
import { half } from '../lib/display.ts';
import { BUILD_ORDER, STRUCTURES } from '../lib/structures.ts';
import './howToPlay.css';

function Card({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="hp-card">
      <h3>{title}</h3>
      {children}
    </section>
  );
}

function TierRow({ tier, children }: { tier: 'LIT' | 'DIM' | 'DARK'; children: ReactNode }) {
  return (
    <div className="hp-row">
      <span className={`hp-tile ${tier.toLowerCase()}`} aria-hidden="true">
        <span className="hp-dot" />
      </span>
      <span className="fine">{children}</span>
    </div>
  );
}

function BuildRow({
  icon,
  name,
  cost,
  children,
}: {
  icon: string;
  name: string;
  cost: number;
  children: ReactNode;
}) {
  return (
    <div className="hp-row">
      <span className="hp-tile" aria-hidden="true">
        {icon}
      </span>
      <span>
        <b className="hp-name">{name}</b>
        <span className="hp-chip">{half(cost)} salvage</span>
        <span className="hp-explain">{children}</span>
      </span>
    </div>
  );
}

export function HowToPlay({ onClose }: { onClose: () => void }) {
  const panel = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  useEffect(() => {
    close.current = onClose;
  });
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    panel.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close.current();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      opener?.focus();
    };
  }, []);
  return (
    <div
      className="overlay"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        className="help-panel"
        role="dialog"
        aria-modal="true"
        aria-labelledby="help-title"
        tabIndex={-1}
        ref={panel}
      >
        <h2 id="help-title">How to play 🏮</h2>
        <p className="hp-intro">You are the lantern. Claim ground. Build. Keep it lit.</p>
        <div className="hp-grid">
          <Card title="Found">
            <p>
              Name yourself, click open ground — <b>{CLAIM_MIN_SPACING}+ units</b> from any neighbor.
            </p>
            <p>
              You start with <b>{half(START_SALVAGE)} salvage</b>.
            </p>
          </Card>
          <Card title="Your lantern">
            <p>
              Burns while the game runs — up to <b>{HB_CAP_PER_DAY} beats a day</b>.
            </p>
            <p className="fine">Beats this week set brightness:</p>
            <div className="hp-legend">
              <TierRow tier="LIT">
                <b>LIT</b> · {LIT_MIN}+ · farms {half(YIELD_LIT)}/day · slow decay
              </TierRow>
              <TierRow tier="DIM">
                <b>DIM</b> · {DIM_MIN}+ · farms {half(YIELD_DIM)}/day
              </TierRow>
              <TierRow tier="DARK">
                <b>DARK</b> · under {DIM_MIN} · farms {half(YIELD_DARK)}/day · fast decay
              </TierRow>
            </div>
          </Card>
          <Card title="The abyss">
            <p>
              Everything wears: −{half(DECAY_BASE)} health a day ({half(DECAY_LIT)} LIT · {half(DECAY_DARK)}{' '}
              DARK).
            </p>
            <p>
              <b>Tend</b> for {half(TEND_COST)} biomass — farms grow it.
            </p>
            <p>
              At 0 it's a <b>ruin</b>. Ruins don't come back.
            </p>
          </Card>
          <Card title="Build">
            <p className="fine">Spend salvage. Expeditions bring more.</p>
            <div className="hp-builds">
              {BUILD_ORDER.map((kind) => (
                <BuildRow
                  key={kind}
                  icon={STRUCTURES[kind].icon}
                  name={STRUCTURES[kind].name}
                  cost={STRUCTURES[kind].cost}
                >
                  {STRUCTURES[kind].explanation}
                </BuildRow>
              ))}
            </div>
          </Card>
          <Card title="Expeditions">
            <p>Visit any lantern in reach — once each per day.</p>
            <p>
              Brings home <b>1–3 salvage</b>; your light keeps their claim burning.
            </p>
          </Card>
          <Card title="Glow">
            <p>{GLOW_PER_STRUCTURE_LIT_DAY} glow per standing structure, per LIT day.</p>
            <p className="fine">Bragging rights.</p>
          </Card>
        </div>
        <p className="fine hp-lore">
          Go dark and the abyss advances. No server, no company — The Skarrow runs on the Nautiline network,
          kept alive by its players.
        </p>
        <button type="button" className="btn primary hp-back" onClick={onClose}>
          Back to the skarrow
        </button>
      </div>
    </div>
  );
}
