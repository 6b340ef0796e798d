/** The lightless water behind every screen: a faint glow, three rising motes, a vignette. */
export function Abyss() {
  return (
    <div className="abyss" aria-hidden="true">
      <span className="abyss-mote m1" />
      <span className="abyss-mote m2" />
      <span className="abyss-mote m3" />
      <span className="abyss-vignette" />
    </div>
  );
}
