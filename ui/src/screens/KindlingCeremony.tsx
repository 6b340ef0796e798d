import { BOOT } from '../text/words.ts';
import './kindling.css';

/** Which step of the trail a sponsorship phase stands for. */
export function kindleStepIndex(phase: string | null): number {
  if (phase === 'Waiting for approval') return 2;
  if (phase === 'Requesting sponsorship (proof-of-work)') return 1;
  return 0;
}

/** The ceremony lantern: glow, body and flame; its stage sets their size and life. */
export function CeremonyLantern({ stage }: { stage: 0 | 1 | 2 | 'bloom' }) {
  return (
    <div className={`ceremony-lantern stage-${stage}`} aria-hidden="true">
      <span className="cl-glow" />
      <span className="cl-body" />
      <span className="cl-flame" />
    </div>
  );
}

export function KindlingCeremony({ phase }: { phase: string | null }) {
  const step = kindleStepIndex(phase);
  return (
    <div className="kindling">
      <CeremonyLantern stage={step as 0 | 1 | 2} />
      <ol className="kindle-trail" aria-label={BOOT.kindlingTrail}>
        {BOOT.kindleSteps.map((label, i) => {
          const state = i < step ? 'done' : i === step ? 'active' : 'idle';
          return (
            <li
              key={label}
              className={`kindle-step ${state}`}
              aria-current={state === 'active' ? 'step' : undefined}
            >
              <span className="kindle-dot" />
              {label}
            </li>
          );
        })}
      </ol>
    </div>
  );
}
