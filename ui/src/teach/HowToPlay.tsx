// The rules sheet. Its words (and the engine's numbers in them) are the text module's.

import { useEffect, useRef, type ReactNode } from 'react';
import { BUILD_ORDER, STRUCTURES } from '../lib/structures.ts';
import { HOMESTEAD, HOW_TO_PLAY as SHEET, type Rich } from '../text/words.ts';
import { RichText } from '../text/RichText.tsx';
import './howToPlay.css';

function Card({ title, lines, children }: { title: string; lines?: readonly Rich[]; children?: ReactNode }) {
  return (
    <section className="hp-card">
      <h3>{title}</h3>
      {lines?.map((line, i) => (
        <p key={i}>
          <RichText parts={line} />
        </p>
      ))}
      {children}
    </section>
  );
}

const TIERS = ['LIT', 'DIM', 'DARK'] as const;

function TierRow({ tier }: { tier: (typeof TIERS)[number] }) {
  return (
    <div className="hp-row">
      <span className={`hp-tile ${tier.toLowerCase()}`} aria-hidden="true">
        <span className="hp-dot" />
      </span>
      <span className="fine">
        <RichText parts={SHEET.lantern.legend[tier]} />
      </span>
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
        <span className="hp-chip">{HOMESTEAD.price(cost)}</span>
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
        <h2 id="help-title">{SHEET.title}</h2>
        <p className="hp-intro">{SHEET.intro}</p>
        <div className="hp-grid">
          <Card title={SHEET.found.title} lines={SHEET.found.lines} />
          <Card title={SHEET.lantern.title} lines={SHEET.lantern.lines}>
            <p className="fine">{SHEET.lantern.legendLead}</p>
            <div className="hp-legend">
              {TIERS.map((tier) => (
                <TierRow key={tier} tier={tier} />
              ))}
            </div>
          </Card>
          <Card title={SHEET.abyss.title} lines={SHEET.abyss.lines} />
          <Card title={SHEET.build.title}>
            <p className="fine">{SHEET.build.lead}</p>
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
          <Card title={SHEET.expeditions.title} lines={SHEET.expeditions.lines} />
          <Card title={SHEET.glow.title} lines={SHEET.glow.lines}>
            <p className="fine">{SHEET.glow.fine}</p>
          </Card>
        </div>
        <p className="fine hp-lore">{SHEET.lore}</p>
        <button type="button" className="btn primary hp-back" onClick={onClose}>
          {SHEET.back}
        </button>
      </div>
    </div>
  );
}
