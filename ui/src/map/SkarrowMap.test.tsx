// @vitest-environment jsdom
import { createRef } from 'react';
import { act, cleanup, fireEvent, render } from '@testing-library/react';
import axe from 'axe-core';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Brightness, ClaimState, MapClaim } from '../engine/skarrowEngine.ts';
import { SkarrowMap, type SkarrowMapHandle, type SkarrowMapProps } from './SkarrowMap.tsx';

// The map box as the tests lay it out: 800 × 600 at (100, 50) in the page.
const RECT = { left: 100, top: 50, width: 800, height: 600 };
const CX = RECT.left + RECT.width / 2;
const CY = RECT.top + RECT.height / 2;

beforeAll(() => {
  // jsdom draws nothing: the seafloor canvas finds no context and leaves it blank.
  HTMLCanvasElement.prototype.getContext = () => null;
  // jsdom has neither layout nor pointer events.
  if (typeof window.PointerEvent !== 'function') {
    class PointerEventShim extends MouseEvent {
      readonly pointerId: number;
      constructor(type: string, init: PointerEventInit = {}) {
        super(type, init);
        this.pointerId = init.pointerId ?? 0;
      }
    }
    window.PointerEvent = PointerEventShim as unknown as typeof PointerEvent;
  }
});

beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({
    ...RECT,
    x: RECT.left,
    y: RECT.top,
    right: RECT.left + RECT.width,
    bottom: RECT.top + RECT.height,
    toJSON: () => RECT,
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function claim(claimId: string, x: number, y: number, accepted = true): MapClaim {
  return {
    claimId,
    owner: `owner-${claimId}`,
    header: { v: 1, kind: 'skarrow-claim', name: `${claimId} reach`, x, y },
    ms: 0,
    accepted,
  };
}

function state(of: MapClaim, brightness: Brightness, beacons = 0): ClaimState {
  return {
    header: of.header,
    owner: of.owner,
    claimId: of.claimId,
    salvage: 0,
    biomass: 0,
    capSalvage: 80,
    capBiomass: 80,
    structures: Array.from({ length: beacons }, () => ({
      kind: 'beacon' as const,
      integrity: 20,
      builtDay: 0,
      ruined: false,
    })),
    brightness,
    heartbeatDays: {},
    lastDay: 0,
    glow: 0,
    moves: [],
    expeditionDays: {},
  };
}

const HOME = claim('home', 0, 0);
const LUMEN = claim('lumen', 3, 4);
const EMBER = claim('ember', -5, 2);
const MURK = claim('murk', 6, -3);
const REFUSED = claim('refused', 1, 1, false);
const NEAR = [HOME, LUMEN, EMBER, REFUSED, MURK];

function renderMap(props: Partial<SkarrowMapProps> = {}) {
  const ref = createRef<SkarrowMapHandle>();
  const onSelect = vi.fn();
  const onPickFoundingSpot = vi.fn();
  const base: SkarrowMapProps = { claims: NEAR, loadedStates: new Map(), onSelect, onPickFoundingSpot };
  const view = render(<SkarrowMap ref={ref} {...base} {...props} />);
  const box = view.container.querySelector<HTMLElement>('.skarrow-map')!;
  const field = box.querySelector<HTMLElement>('.skarrow-map-field')!;
  return {
    ref,
    box,
    field,
    onSelect,
    onPickFoundingSpot,
    pin: (id: string) => box.querySelector<HTMLElement>(`[data-claim-id="${id}"]`),
    chips: () => [...box.querySelectorAll<HTMLElement>('.distant-light')],
    rerender: (next: Partial<SkarrowMapProps>) =>
      view.rerender(<SkarrowMap ref={ref} {...base} {...props} {...next} />),
  };
}

const at = (clientX: number, clientY: number) => ({ clientX, clientY, pointerId: 1, button: 0 });

/** Press at (x, y), move by (dx, dy), release there and let the platform's click follow. */
function dragClick(el: HTMLElement, x: number, y: number, dx: number, dy: number) {
  fireEvent.pointerDown(el, at(x, y));
  fireEvent.pointerMove(el, at(x + dx, y + dy));
  fireEvent.pointerUp(el, at(x + dx, y + dy));
  fireEvent.click(el, at(x + dx, y + dy));
}

const cameraOf = (field: HTMLElement) => field.style.transform;

describe('click versus drag', () => {
  it.each([
    { on: 'pin', d: 5, acts: true },
    { on: 'pin', d: 6, acts: false },
    { on: 'ground', d: 5, acts: true },
    { on: 'ground', d: 6, acts: false },
  ])('a $d px gesture on the $on acts: $acts, and the map follows it either way', ({ on, d, acts }) => {
    const m = renderMap({ foundingMode: on === 'ground' });
    const target = on === 'pin' ? m.pin('lumen')! : m.box;
    dragClick(target, CX + 200, CY + 100, d, -d);
    const callback = on === 'pin' ? m.onSelect : m.onPickFoundingSpot;
    expect(callback).toHaveBeenCalledTimes(acts ? 1 : 0);
    // Founding centres on the claims first; the drag adds d px on top of whatever pan it had.
    const before = on === 'pin' ? { x: 0, y: 0 } : { x: -24 * (4 / 4), y: -24 * (3 / 4) };
    expect(cameraOf(m.field)).toBe(`translate(${before.x + d}px, ${before.y - d}px) scale(1)`);
  });

  it('a pin click never places a founding spot, and reports the pin', () => {
    const m = renderMap({ foundingMode: true });
    fireEvent.click(m.pin('ember')!);
    expect(m.onPickFoundingSpot).not.toHaveBeenCalled();
    expect(m.onSelect).toHaveBeenCalledWith('ember');
  });

  it('lets keyboard activation through after a drag', () => {
    const m = renderMap();
    dragClick(m.box, CX, CY, 40, 0);
    fireEvent.keyDown(m.pin('murk')!, { key: 'Enter' });
    fireEvent.click(m.pin('murk')!);
    expect(m.onSelect).toHaveBeenCalledWith('murk');
  });
});

describe('founding click', () => {
  it.each([
    // The camera looks at (1, -1) at zoom 2, so one map unit is 48 px.
    { units: 2.5, spot: [4, 2] },
    { units: -2.5, spot: [-1, -3] },
    { units: 0.4, spot: [1, -1] },
  ])('$units units right and down from the camera point picks $spot', ({ units, spot }) => {
    const m = renderMap({ foundingMode: true, claims: [] });
    act(() => m.ref.current!.flyTo(1, -1, 2, 0));
    fireEvent.click(m.box, at(CX + units * 48, CY + units * 48));
    expect(m.onPickFoundingSpot).toHaveBeenCalledWith(...spot);
  });

  it('does nothing outside founding mode', () => {
    const m = renderMap();
    fireEvent.click(m.box, at(CX + 48, CY));
    expect(m.onPickFoundingSpot).not.toHaveBeenCalled();
  });
});

describe('locks', () => {
  it('selectionDisabled keeps pins from selecting but not the map from panning', () => {
    const m = renderMap({ selectionDisabled: true });
    fireEvent.click(m.pin('lumen')!);
    expect(m.onSelect).not.toHaveBeenCalled();
    dragClick(m.box, CX, CY, 30, 0);
    expect(cameraOf(m.field)).toBe('translate(30px, 0px) scale(1)');
  });

  it('panDisabled keeps the camera still but pins still select', () => {
    const m = renderMap({ panDisabled: true });
    dragClick(m.pin('lumen')!, CX, CY, 30, 30);
    expect(cameraOf(m.field)).toBe('translate(0px, 0px) scale(1)');
    expect(m.onSelect).toHaveBeenCalledWith('lumen');
  });
});

describe('pins', () => {
  it('draws accepted claims only, lit by the banked states, and marks own and selected', () => {
    const m = renderMap({
      ownClaimId: 'home',
      selectedClaimId: 'ember',
      loadedStates: new Map([
        ['home', state(HOME, 'DARK')],
        ['lumen', state(LUMEN, 'LIT')],
        ['ember', state(EMBER, 'DIM')],
      ]),
    });
    const drawn = [...m.box.querySelectorAll<HTMLElement>('.claim-pin')].map((p) => [
      p.dataset.claimId,
      ['lit', 'dim', 'dark', 'neutral'].filter((c) => p.classList.contains(c)).join(),
      p.classList.contains('own'),
      p.classList.contains('selected'),
    ]);
    expect(drawn).toEqual([
      ['home', 'dark', true, false],
      ['lumen', 'lit', false, false],
      ['ember', 'dim', false, true],
      ['murk', 'neutral', false, false],
    ]);
    expect(m.pin('lumen')!.title).toBe('lumen reach (3, 4)');
    expect(m.pin('lumen')!.tagName).toBe('BUTTON');
  });

  it.each([
    { own: null, hover: 'murk', loaded: false, text: 'unknown' },
    { own: 'home', hover: 'murk', loaded: false, text: 'unknown · 6 units away' },
    { own: 'home', hover: 'murk', loaded: true, text: 'lit · 6 units away' },
    { own: 'home', hover: 'home', loaded: true, text: 'dark' },
    { own: 'refused', hover: 'murk', loaded: false, text: 'unknown' },
  ])('hovering $hover with own claim $own reads "$text"', ({ own, hover, loaded, text }) => {
    const states = new Map([['home', state(HOME, 'DARK')]]);
    if (loaded) states.set('murk', state(MURK, 'LIT'));
    const m = renderMap({ ownClaimId: own, loadedStates: states });
    fireEvent.pointerEnter(m.pin(hover)!);
    const tip = m.box.querySelector('.claim-tooltip')!;
    expect(tip.getAttribute('aria-hidden')).toBe('true');
    expect(tip.querySelector('.claim-tooltip-name')!.textContent).toBe(`${hover} reach`);
    expect(tip.querySelector('.claim-tooltip-meta')!.textContent).toBe(text);
    fireEvent.pointerLeave(m.pin(hover)!);
    expect(m.box.querySelector('.claim-tooltip')).toBeNull();
  });

  it('staggers the twinkle-in of the other pins, capped at the eighth step', () => {
    // One clock reading for the whole render: on a busy machine the pins of one pass can
    // otherwise mount a frame apart and count as late arrivals.
    vi.spyOn(performance, 'now').mockReturnValue(5_000);
    const others = Array.from({ length: 10 }, (_, i) => claim(`far${i}`, 2 * i - 9, 5));
    const m = renderMap({
      claims: [others[0]!, HOME, ...others.slice(1)],
      ownClaimId: 'home',
      revealDistant: true,
    });
    expect(m.pin('home')!.classList.contains('twinkle')).toBe(false);
    expect(others.map((c) => m.pin(c.claimId)!.style.animationDelay)).toEqual(
      [0, 150, 300, 450, 600, 750, 900, 1050, 1200, 1200].map((ms) => `${ms}ms`),
    );
  });

  it('plays the founding bloom, the silt puff and the flash on the right pins', () => {
    const m = renderMap({ ownClaimId: 'home', justFounded: true, buildPuff: true, flashClaimId: 'murk' });
    expect(m.pin('home')!.querySelectorAll('.pin-wave.bloom')).toHaveLength(3);
    expect(m.pin('home')!.querySelectorAll('.pin-wave.puff')).toHaveLength(1);
    expect(m.box.querySelectorAll('.pin-wave')).toHaveLength(4);
    expect(
      [...m.box.querySelectorAll('.claim-pin.flash')].map((p) => p.getAttribute('data-claim-id')),
    ).toEqual(['murk']);
  });
});

describe('rings', () => {
  const ring = (m: ReturnType<typeof renderMap>) => m.box.querySelector<HTMLElement>('.range-ring');

  it('draws the range ring only once the own state is loaded, sized by its beacons', () => {
    const m = renderMap({ ownClaimId: 'home', rangeRingVisible: true });
    expect(ring(m)).toBeNull();
    m.rerender({ loadedStates: new Map([['home', state(HOME, 'LIT', 2)]]) });
    // (6 + 4 × 2) units each way.
    expect(ring(m)!.style.width).toBe(`${14 * 2 * 24}px`);
    expect(ring(m)!.classList.contains('shown')).toBe(true);
  });

  it('keeps the range ring drawn while hidden, so that its fade runs both ways', () => {
    const loaded = new Map([['home', state(HOME, 'LIT', 2)]]);
    const m = renderMap({ ownClaimId: 'home', loadedStates: loaded, rangeRingVisible: false });
    const hidden = ring(m);
    expect(hidden).not.toBeNull();
    expect(hidden!.classList.contains('shown')).toBe(false);
    m.rerender({ loadedStates: loaded, rangeRingVisible: true });
    expect(ring(m)).toBe(hidden);
    expect(hidden!.classList.contains('shown')).toBe(true);
  });

  it('draws no range ring for an own claim the map refused', () => {
    const m = renderMap({
      ownClaimId: 'refused',
      rangeRingVisible: true,
      loadedStates: new Map([['refused', state(REFUSED, 'LIT')]]),
    });
    expect(ring(m)).toBeNull();
  });

  it.each([
    { ok: true, suggested: true, cls: 'ok', pulse: true },
    { ok: true, suggested: false, cls: 'ok', pulse: false },
    { ok: false, suggested: true, cls: 'blocked', pulse: false },
  ])(
    'founding mode rings every claim; candidate ok $ok suggested $suggested',
    ({ ok, suggested, cls, pulse }) => {
      const m = renderMap({
        foundingMode: true,
        previewPos: { x: 9, y: 9 },
        previewOk: ok,
        previewSuggested: suggested,
      });
      const rings = m.box.querySelectorAll<HTMLElement>('.spacing-ring');
      expect(rings).toHaveLength(4);
      expect(rings[0]!.style.width).toBe('96px');
      const candidate = m.box.querySelector<HTMLElement>('.found-candidate')!;
      expect(candidate.classList.contains(cls)).toBe(true);
      expect(candidate.style.left).toBe(`${9 * 24}px`);
      expect(candidate.querySelector('.found-candidate-pulse') !== null).toBe(pulse);
    },
  );

  it('shows neither spacing rings nor the candidate outside founding mode', () => {
    const m = renderMap({ previewPos: { x: 9, y: 9 }, previewOk: true });
    expect(m.box.querySelectorAll('.spacing-ring, .found-candidate')).toHaveLength(0);
  });
});

describe('wayfinding chips', () => {
  // Everything sits beyond the 800 × 600 view at zoom 1 (about 16 units across, 11 down).
  const FAR = [
    claim('own', 0, 30),
    claim('a', 40, 0),
    claim('b', -20, 0),
    claim('c', 0, -25),
    claim('d', 60, 60),
    claim('e', 18, 18),
    LUMEN,
  ];

  it('points at the four nearest off-screen claims, never the own one', () => {
    const m = renderMap({ claims: FAR, ownClaimId: 'own' });
    expect(m.chips().map((c) => c.title)).toEqual([
      'e reach — 18 units away',
      'b reach — 20 units away',
      'c reach — 25 units away',
      'a reach — 40 units away',
    ]);
    m.rerender({ wayfindingHidden: true });
    expect(m.chips()).toHaveLength(0);
  });

  it('glides to a chip’s claim at the same zoom, even after a drag', () => {
    vi.useFakeTimers();
    const m = renderMap({ claims: FAR });
    act(() => m.ref.current!.flyTo(0, 0, 2, 0));
    const chipB = m.chips().find((c) => c.title.startsWith('b reach'))!;
    dragClick(chipB, 0, 0, 8, 0);
    expect(cameraOf(m.field)).toBe('translate(960px, 0px) scale(2)');
    expect(m.field.style.transition).toContain('380ms');
    act(() => vi.advanceTimersByTime(380));
    expect(m.field.style.transition).toBe('');
  });

  it('cuts to a chip’s claim under reduced motion', () => {
    vi.stubGlobal('matchMedia', (q: string) => ({ matches: q === '(prefers-reduced-motion: reduce)' }));
    const m = renderMap({ claims: FAR });
    fireEvent.click(m.chips()[0]!);
    expect(m.field.style.transition).toBe('');
    expect(cameraOf(m.field)).toBe('translate(-432px, -432px) scale(1)');
  });
});

describe('camera', () => {
  it.each([
    { zoom: 3, scale: 2.5 },
    { zoom: 0.2, scale: 0.5 },
    { zoom: 1.6, scale: 1.6 },
  ])('flyTo at zoom $zoom ends at $scale, centred on the point', ({ zoom, scale }) => {
    vi.useFakeTimers();
    const m = renderMap();
    act(() => m.ref.current!.flyTo(2, -1, zoom, 600));
    expect(m.field.style.transition).toBe('transform 600ms cubic-bezier(.2, .7, .2, 1)');
    act(() => vi.advanceTimersByTime(600));
    expect(m.field.style.transition).toBe('');
    expect(cameraOf(m.field)).toBe(`translate(${-48 * scale}px, ${24 * scale}px) scale(${scale})`);
  });

  it('a press during a glide lands the camera at once and drags from the destination', () => {
    vi.useFakeTimers();
    const m = renderMap();
    act(() => m.ref.current!.flyTo(2, -1, 2, 4000));
    fireEvent.pointerDown(m.box, at(CX, CY));
    expect(m.field.style.transition).toBe('');
    expect(cameraOf(m.field)).toBe('translate(-96px, 48px) scale(2)');
    fireEvent.pointerMove(m.box, at(CX + 20, CY));
    expect(cameraOf(m.field)).toBe('translate(-76px, 48px) scale(2)');
  });

  it.each([
    { name: 'a zero duration', ms: 0, reduced: false },
    { name: 'reduced motion', ms: 600, reduced: true },
  ])('flyTo cuts without a glide for $name', ({ ms, reduced }) => {
    vi.stubGlobal('matchMedia', () => ({ matches: reduced }));
    const m = renderMap();
    act(() => m.ref.current!.flyTo(1, 1, 1, ms));
    expect(m.field.style.transition).toBe('');
    expect(cameraOf(m.field)).toBe('translate(-24px, -24px) scale(1)');
  });

  it('founding mode centres on the claims once, and only once there are some', () => {
    const m = renderMap({ foundingMode: true, claims: [] });
    expect(cameraOf(m.field)).toBe('translate(0px, 0px) scale(1)');
    m.rerender({ claims: [claim('a', 2, 1), claim('b', 4, 2), claim('x', 90, 90, false)] });
    expect(cameraOf(m.field)).toBe('translate(-72px, -36px) scale(1)');
    act(() => m.ref.current!.flyTo(0, 0, 1, 0));
    m.rerender({ claims: [claim('c', 10, 10)] });
    expect(cameraOf(m.field)).toBe('translate(0px, 0px) scale(1)');
  });
});

describe('hint and accessibility', () => {
  it.each([
    { foundingMode: true, text: 'Drag to look around · click dark ground to place your homestead' },
    { foundingMode: false, text: 'Drag to look around · click a lantern to visit it' },
  ])('founding mode $foundingMode hints "$text"', ({ foundingMode, text }) => {
    const m = renderMap({ foundingMode });
    expect(m.box.querySelector('.skarrow-map-hint')!.textContent).toBe(text);
  });

  it('exposes pins and chips as named buttons and hides the decoration', async () => {
    const m = renderMap({
      claims: [...NEAR, claim('far', 50, 0)],
      ownClaimId: 'home',
      foundingMode: true,
      previewPos: { x: 2, y: 2 },
      previewOk: true,
      rangeRingVisible: true,
    });
    fireEvent.pointerEnter(m.pin('lumen')!);
    const result = await axe.run(m.box, { rules: { 'color-contrast': { enabled: false } } });
    expect(result.violations.map((v) => v.id)).toEqual([]);
    const decoration = m.box.querySelectorAll(
      '.map-seafloor, .spacing-ring, .found-candidate, .claim-tooltip',
    );
    expect([...decoration].every((el) => el.closest('[aria-hidden="true"]'))).toBe(true);
    expect(m.chips().length).toBeGreaterThan(0);
  });
});

describe('a crowded space', () => {
  // 5,041 claims two units apart, the tightest the spacing rule allows, from -70 to 70.
  const CROWD: MapClaim[] = [];
  for (let y = -70; y <= 70; y += 2) for (let x = -70; x <= 70; x += 2) CROWD.push(claim(`c${x},${y}`, x, y));
  const pinIds = (m: ReturnType<typeof renderMap>) =>
    [...m.box.querySelectorAll('.claim-pin')].map((p) => p.getAttribute('data-claim-id')!);
  // The 800 × 600 box at zoom 1 shows about 33 × 25 units: some 210 of these claims.
  const MOST_PINS = 600;

  it('holds the pins in view and the own and selected ones wherever they are, cell by cell in map order', () => {
    const m = renderMap({ claims: CROWD, ownClaimId: 'c70,70', selectedClaimId: 'c-70,-70' });
    const ids = pinIds(m);
    expect(ids.length).toBeLessThan(MOST_PINS);
    expect(ids).toEqual(expect.arrayContaining(['c0,0', 'c16,12', 'c-16,-12', 'c70,70', 'c-70,-70']));
    expect(ids).not.toContain('c40,0');
    // Grouped by the 8-unit cell of their point, each cell where its first claim comes in map
    // order, map order within a cell: keyboard focus walks the ground cell by cell.
    const cellOf = (c: MapClaim) => `${Math.floor(c.header.x / 8)},${Math.floor(c.header.y / 8)}`;
    const byCell = new Map<string, string[]>();
    for (const c of CROWD.filter((c) => ids.includes(c.claimId)))
      byCell.set(cellOf(c), [...(byCell.get(cellOf(c)) ?? []), c.claimId]);
    expect(ids).toEqual([...byCell.values()].flat());
    expect(byCell.size).toBeGreaterThan(4);
    expect(m.pin('c-70,-70')!.classList.contains('selected')).toBe(true);
    expect(m.pin('c70,70')!.classList.contains('own')).toBe(true);
  });

  it('brings pins in and out as the camera is dragged, and a pin that came in selects', () => {
    const m = renderMap({ claims: CROWD });
    // 40 units to the left: the claims around (40, 0) come to the centre.
    fireEvent.pointerDown(m.box, at(CX, CY));
    for (let step = 1; step <= 8; step += 1) {
      fireEvent.pointerMove(m.box, at(CX - step * 120, CY));
      expect(pinIds(m).length).toBeLessThan(MOST_PINS);
    }
    fireEvent.pointerUp(m.box, at(CX - 960, CY));
    const ids = pinIds(m);
    expect(ids).toContain('c40,0');
    expect(ids).not.toContain('c0,0');
    dragClick(m.pin('c40,0')!, CX, CY, 0, 0);
    expect(m.onSelect).toHaveBeenCalledWith('c40,0');
  });

  it('keeps a focused pin while the camera leaves it', () => {
    const m = renderMap({ claims: CROWD });
    act(() => m.pin('c2,2')!.focus());
    dragClick(m.box, CX, CY, -960, 0);
    expect(document.activeElement?.getAttribute('data-claim-id')).toBe('c2,2');
    act(() => (document.activeElement as HTMLElement).blur());
    expect(m.pin('c2,2')).toBeNull();
  });

  it('staggers the twinkle by map order among every claim, held or not', () => {
    const far = [claim('far0', 60, 0), claim('far1', -60, 0), claim('far2', 0, 60)];
    const m = renderMap({ claims: [...far, HOME, LUMEN, EMBER], ownClaimId: 'home', revealDistant: true });
    expect(pinIds(m)).toEqual(['home', 'lumen', 'ember']);
    expect([m.pin('lumen')!.style.animationDelay, m.pin('ember')!.style.animationDelay]).toEqual([
      '450ms',
      '600ms',
    ]);
  });

  it('a pin that arrives while the lights twinkle in joins their timeline', () => {
    let now = 1000;
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    const m = renderMap({ claims: [claim('near', 0, 0), claim('far', 40, 0)], revealDistant: true });
    expect(m.pin('near')!.style.animationDelay).toBe('0ms');
    now = 1100;
    dragClick(m.box, CX, CY, -960, 0);
    // Its stagger is 150 ms after the reveal began; it arrived 100 ms in.
    expect(m.pin('far')!.style.animationDelay).toBe('50ms');
  });
});
