import { StillCanvas } from '../lib/StillCanvas.tsx';
import { paintAbyssVignette, paintAbyssWater } from './abyssPaint.ts';

/**
 * The lightless water behind every screen: a faint glow, three rising motes, a vignette. The
 * water and the vignette do not move and are painted once (StillCanvas.tsx): everything
 * repainted above them, the map at every frame, repainted them too.
 */
export function Abyss() {
  return (
    <div className="abyss" aria-hidden="true">
      <StillCanvas className="abyss-water" paint={paintAbyssWater} />
      <span className="abyss-mote m1" />
      <span className="abyss-mote m2" />
      <span className="abyss-mote m3" />
      <StillCanvas className="abyss-vignette" paint={paintAbyssVignette} />
    </div>
  );
}
