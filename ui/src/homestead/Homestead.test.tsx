// @vitest-environment jsdom
import axe from 'axe-core';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  COST_BEACON,
  COST_FARM,
  COST_STOREHOUSE,
  utcDay,
  type ClaimState,
  type MapClaim,
  type Structure,
} from '../engine/skarrowEngine.ts';
import { Homestead, type HomesteadProps } from './Homestead.tsx';

const NOW = Date.UTC(2025, 2, 14, 12);
const TODAY = utcDay(NOW);
const OWN_ID = 'sha256:00aa';
const OTHER_ID = 'sha256:00bb';
const OTHER_OWNER = 'nl1qxyz0123456789abcdefghij';

function claim(over: Partial<ClaimState> = {}): ClaimState {
  return {
    header: { v: 1, kind: 'skarrow-claim', name: 'Driftholm', x: 0, y: 0 },
    owner: 'nl1own000000000000000000',
    claimId: OWN_ID,
    salvage: 20,
    biomass: 6,
    capSalvage: 40,
    capBiomass: 40,
    structures: [],
    brightness: 'DIM',
    heartbeatDays: {},
    lastDay: TODAY,
    glow: 0,
    moves: [],
    expeditionDays: {},
    ...over,
  };
}

const farm = (integrity: number, ruined = false): Structure => ({
  kind: 'farm',
  integrity,
  builtDay: TODAY - 3,
  ruined,
});

function baseProps(over: Partial<HomesteadProps> = {}): HomesteadProps {
  const own = over.ownState ?? claim();
  return {
    connected: true,
    neighborsInReach: null,
    ownState: own,
    viewBiomass: own.biomass,
    viewStructures: own.structures,
    viewBrightness: own.brightness,
    lanternPulse: false,
    tierShift: false,
    ruinFlashIdx: new Set(),
    busy: false,
    sessionStartMs: NOW,
    costs: { farm: COST_FARM, storehouse: COST_STOREHOUSE, beacon: COST_BEACON },
    loadedStates: new Map(),
    selectedClaimId: null,
    selectedEntry: null,
    selectedState: null,
    selectedDist: null,
    expeditionEligible: false,
    expeditionReason: null,
    onBuild: vi.fn(),
    onTend: vi.fn(),
    onHarvest: vi.fn(),
    onExpedition: vi.fn(),
    now: () => NOW,
    tendHintSeen: true,
    onTendHintSeen: vi.fn(),
    fullStoresHint: { salvage: false, biomass: false },
    ...over,
  };
}

function mount(over: Partial<HomesteadProps> = {}) {
  let props = baseProps(over);
  const view = render(<Homestead {...props} />);
  return {
    ...view,
    props,
    update(next: Partial<HomesteadProps>) {
      props = { ...props, ...next };
      view.rerender(<Homestead {...props} />);
    },
  };
}

const panel = (name: string) => document.querySelector<HTMLElement>(`.${name}`);
const resourceRow = (label: string) => document.querySelector<HTMLElement>(`[data-resource="${label}"]`)!;
const tendLinks = () => screen.getAllByRole<HTMLButtonElement>('button', { name: 'tend 2' });
const card = (name: RegExp) => screen.getByRole<HTMLButtonElement>('button', { name });
const FULL_HINT = 'Full — a storehouse raises this to 40.';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('resources', () => {
  it('shows half-units: 21 of 40 reads 10.5/20', () => {
    mount({ ownState: claim({ salvage: 21 }) });
    expect(resourceRow('salvage').querySelector('.hs-res-value')!.textContent).toBe('10.5/20');
  });

  // A ruined storehouse can leave the stock above the shrunken cap.
  it.each([
    ['salvage', { ownState: claim({ salvage: 50 }) }],
    ['biomass', { viewBiomass: 50 }],
  ] as const)('%s over its cap fills the bar', (label, over) => {
    mount(over);
    const row = resourceRow(label);
    expect(row.querySelector('.hs-res-value')!.textContent).toBe('25/20');
    expect(row.querySelector<HTMLElement>('.hs-bar-fill')!.style.width).toBe('100%');
  });

  it.each([
    ['salvage', 'biomass'],
    ['biomass', 'salvage'],
  ] as const)('shows the full-stores hint under %s alone when the controller says so', (shown, other) => {
    mount({ fullStoresHint: { salvage: shown === 'salvage', biomass: shown === 'biomass' } });
    expect(within(resourceRow(shown)).getByText(FULL_HINT)).toBeTruthy();
    expect(within(resourceRow(other)).queryByText(FULL_HINT)).toBeNull();
  });
});

describe('harvest link', () => {
  it.each([
    [6, 6, false],
    [9, 6, true],
    [3, 6, true],
  ])('projected %i vs banked %i: present %s', (viewBiomass, banked, present) => {
    mount({ ownState: claim({ biomass: banked }), viewBiomass });
    expect(screen.queryByRole('button', { name: 'Harvest' }) !== null).toBe(present);
  });

  it.each([
    [true, false, false],
    [false, false, true],
    [true, true, true],
  ])('connected %s busy %s → disabled %s', (connected, busy, disabled) => {
    const { props } = mount({ viewBiomass: 12, connected, busy });
    const link = screen.getByRole<HTMLButtonElement>('button', { name: 'Harvest' });
    expect(link.disabled).toBe(disabled);
    expect(link.title).toBe('Bank your growth now.');
    fireEvent.click(link);
    expect(props.onHarvest).toHaveBeenCalledTimes(disabled ? 0 : 1);
  });
});

describe('structures', () => {
  const built = [farm(14), farm(0, true), { ...farm(5), kind: 'beacon' } as Structure];

  it('draws a ruin badge instead of a bar and tends by index, ruins counted', () => {
    const { props } = mount({ viewStructures: built, viewBiomass: 4, ownState: claim({ biomass: 4 }) });
    const rows = document.querySelectorAll('.hs-structure-row');
    expect(rows[1]!.classList.contains('hs-ruin')).toBe(true);
    expect(within(rows[1] as HTMLElement).getByText('ruin')).toBeTruthy();
    expect(rows[2]!.querySelector('.hs-int-bar')!.getAttribute('title')).toBe('2.5/10 integrity');
    expect(rows[2]!.querySelector('.hs-int-bar')!.classList.contains('hs-band-danger')).toBe(true);

    expect(tendLinks().map((b) => b.disabled)).toEqual([false, true, false]);
    fireEvent.click(tendLinks()[2]!);
    expect(props.onTend).toHaveBeenCalledExactlyOnceWith(2);
  });

  it.each([
    ['biomass short', { viewBiomass: 3 }],
    ['busy', { viewBiomass: 40, busy: true }],
  ])('disables every tend link when %s', (_, over) => {
    mount({ viewStructures: built, ...over });
    expect(tendLinks().every((b) => b.disabled)).toBe(true);
  });

  it('says so when nothing is built', () => {
    mount();
    expect(screen.getByText('Nothing built yet.')).toBeTruthy();
  });

  it('plays the collapse only on rows that just ruined', () => {
    mount({ viewStructures: built, ruinFlashIdx: new Set([1]) });
    const rows = [...document.querySelectorAll('.hs-structure-row')];
    expect(rows.map((r) => r.classList.contains('hs-collapsing'))).toEqual([false, true, false]);
  });
});

describe('tend hint', () => {
  const worn = [farm(20), farm(19)];

  it('shows while not yet seen, and its "Got it" reports the dismissal', () => {
    const onTendHintSeen = vi.fn();
    const view = mount({ tendHintSeen: false, onTendHintSeen, viewStructures: worn, viewBiomass: 4 });
    expect(screen.getByText('Tend before it ruins.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Got it' }));
    expect(onTendHintSeen).toHaveBeenCalledTimes(1);
    view.update({ tendHintSeen: true });
    expect(screen.queryByText('Tend before it ruins.')).toBeNull();
  });

  it.each([
    ['biomass below the tend cost', { viewBiomass: 3 }],
    ['every standing structure is whole', { viewStructures: [farm(20), farm(0, true)] }],
    ['it was seen before', { tendHintSeen: true }],
  ])('stays hidden when %s', (_, over: Partial<HomesteadProps>) => {
    mount({ tendHintSeen: false, viewStructures: worn, viewBiomass: 4, ...over });
    expect(screen.queryByText('Tend before it ruins.')).toBeNull();
  });
});

describe('build palette', () => {
  it('lists the three kinds in order with their prices', () => {
    mount();
    const cards = [...document.querySelectorAll('.hs-build-card')];
    expect(cards.map((c) => c.getAttribute('data-kind'))).toEqual(['farm', 'storehouse', 'beacon']);
    expect(cards.map((c) => c.querySelector('.hs-price-chip')!.textContent)).toEqual([
      '5 salvage',
      '8 salvage',
      '6 salvage',
    ]);
  });

  it('enables a card only when banked salvage covers it, whatever the projected biomass', () => {
    const { props } = mount({ ownState: claim({ salvage: 12 }), viewBiomass: 40 });
    expect([card(/Kelp farm/), card(/Storehouse/), card(/Beacon/)].map((c) => c.disabled)).toEqual([
      false,
      true,
      false,
    ]);
    fireEvent.click(card(/Storehouse/));
    fireEvent.click(card(/Beacon/));
    expect(props.onBuild).toHaveBeenCalledExactlyOnceWith('beacon');
  });

  it('disables every card while busy', () => {
    mount({ ownState: claim({ salvage: 40 }), busy: true });
    expect(document.querySelectorAll('.hs-build-card:disabled')).toHaveLength(3);
  });

  it('reports the pointer entering and leaving the beacon card, even when it is disabled', () => {
    const onBeaconHoverChange = vi.fn();
    mount({ ownState: claim({ salvage: 0 }), onBeaconHoverChange });
    fireEvent.pointerEnter(card(/Kelp farm/));
    expect(onBeaconHoverChange).not.toHaveBeenCalled();
    fireEvent.pointerEnter(card(/Beacon/));
    fireEvent.pointerLeave(card(/Beacon/));
    expect(onBeaconHoverChange.mock.calls).toEqual([[true], [false]]);
  });

  it.each([
    ['the rail is removed', (view: ReturnType<typeof mount>) => view.unmount()],
    [
      'the palette is hidden',
      (view: ReturnType<typeof mount>) => view.update({ descentMode: { onlyLantern: true } }),
    ],
    [
      'the rail is dimmed',
      (view: ReturnType<typeof mount>) => view.update({ descentMode: { dimExceptSelected: true } }),
    ],
  ])('lets go of the beacon hover once when %s under the pointer', (_, away) => {
    const onBeaconHoverChange = vi.fn();
    const view = mount({ onBeaconHoverChange });
    fireEvent.pointerEnter(card(/Beacon/));
    away(view);
    cleanup();
    expect(onBeaconHoverChange.mock.calls).toEqual([[true], [false]]);
  });
});

describe('glow board', () => {
  it('ranks loaded claims by glow, ties in load order, marking the own row', () => {
    const loadedStates = new Map([
      [OWN_ID, claim({ glow: 3 })],
      [OTHER_ID, claim({ claimId: OTHER_ID, glow: 7, header: { ...claim().header, name: 'Kelpmoor' } })],
      ['sha256:00cc', claim({ claimId: 'sha256:00cc', glow: 3, header: { ...claim().header, name: '' } })],
    ]);
    mount({ loadedStates });
    const rows = [...panel('glow-board')!.querySelectorAll('li')].map((li) => li.textContent);
    expect(rows).toEqual(['1Kelpmoor7', '2Driftholmyou3', '3unnamed3']);
  });

  it('is absent until a claim is loaded', () => {
    mount();
    expect(panel('glow-board')).toBeNull();
  });
});

describe('selected claim', () => {
  const entry = (name: string): MapClaim => ({
    claimId: OTHER_ID,
    owner: OTHER_OWNER,
    header: { v: 1, kind: 'skarrow-claim', name, x: 4, y: 1 },
    ms: NOW,
    accepted: true,
  });
  const other = claim({ claimId: OTHER_ID, owner: OTHER_OWNER, brightness: 'LIT', glow: 9 });

  it('is absent with nothing selected', () => {
    mount();
    expect(panel('selected-panel')).toBeNull();
  });

  it.each([
    ['a missing entry', null],
    ['an empty name', entry('')],
  ])('titles %s "that claim" and waits for its state', (_, selectedEntry) => {
    mount({ selectedClaimId: OTHER_ID, selectedEntry });
    const sel = panel('selected-panel')!;
    expect(within(sel).getByText('that claim')).toBeTruthy();
    expect(within(sel).getByText('your light reaches for it…')).toBeTruthy();
  });

  it('shows a stranger by a cut owner key, lantern, glow and distance', () => {
    mount({
      selectedClaimId: OTHER_ID,
      selectedEntry: entry('Kelpmoor'),
      selectedState: other,
      selectedDist: 4,
    });
    const sel = panel('selected-panel')!;
    expect(within(sel).getByText('Kelpmoor')).toBeTruthy();
    const code = sel.querySelector('code')!;
    expect(code.textContent).toBe('nl1qxyz01234…');
    expect(code.title).toBe(OTHER_OWNER);
    expect(code.parentElement!.textContent).toBe(
      'owner nl1qxyz01234… · lantern 🏮 LIT · glow 9 · 4 units away',
    );
  });

  it('omits the distance until it is known', () => {
    mount({ selectedClaimId: OTHER_ID, selectedEntry: entry('Kelpmoor'), selectedState: other });
    expect(panel('selected-panel')!.textContent).not.toContain('units away');
  });

  it('names the own claim\'s owner "you" and gives the reason the expedition is off', () => {
    const own = claim({ brightness: 'DARK' });
    mount({
      ownState: own,
      selectedClaimId: OWN_ID,
      selectedEntry: { ...entry('Driftholm'), claimId: OWN_ID },
      selectedState: own,
      selectedDist: 0,
      expeditionEligible: false,
      expeditionReason: 'That is your own claim.',
    });
    const sel = panel('selected-panel')!;
    expect(sel.querySelector('b')!.textContent).toBe('you');
    expect(sel.querySelector('code')).toBeNull();
    expect(sel.textContent).toContain('owner you · lantern 🌑 DARK · glow 0 · 0 units away');
    expect(within(sel).getByRole<HTMLButtonElement>('button', { name: '🌊 Send expedition' }).disabled).toBe(
      true,
    );
    expect(within(sel).getByText('That is your own claim.')).toBeTruthy();
  });

  it.each([
    [true, false, false],
    [false, false, true],
    [true, true, true],
  ])('eligible %s busy %s → expedition disabled %s', (expeditionEligible, busy, disabled) => {
    const { props } = mount({ selectedClaimId: OTHER_ID, expeditionEligible, busy });
    const button = screen.getByRole<HTMLButtonElement>('button', { name: '🌊 Send expedition' });
    expect(button.disabled).toBe(disabled);
    fireEvent.click(button);
    expect(props.onExpedition).toHaveBeenCalledTimes(disabled ? 0 : 1);
  });
});

describe('descent layouts', () => {
  const PANELS = [
    'lantern-panel',
    'resources',
    'structures',
    'build-palette',
    'glow-board',
    'selected-panel',
  ];
  const shown = () =>
    [...document.querySelectorAll(PANELS.map((p) => `.${p}`).join(','))].map((el) =>
      PANELS.find((p) => el.classList.contains(p))!,
    );
  const everything: Partial<HomesteadProps> = {
    loadedStates: new Map([[OWN_ID, claim()]]),
    selectedClaimId: OTHER_ID,
    ownState: claim({ salvage: 40 }),
  };

  it.each([
    ['none', null, PANELS],
    ['all off', {}, PANELS],
    ['onlyLantern', { onlyLantern: true }, ['lantern-panel']],
    ['onlyBuildFarmOf', { onlyBuildFarmOf: true }, ['build-palette']],
    ['both, lantern winning', { onlyLantern: true, onlyBuildFarmOf: true }, ['lantern-panel']],
    ['dimExceptSelected', { dimExceptSelected: true }, PANELS],
  ])('%s shows %j', (_, descentMode, panels) => {
    mount({ ...everything, descentMode });
    expect(shown()).toEqual(panels);
  });

  it('onlyBuildFarmOf leaves the farm as the one live, suggested card', () => {
    mount({ ...everything, descentMode: { onlyBuildFarmOf: true } });
    const cards = [...document.querySelectorAll<HTMLButtonElement>('.hs-build-card')];
    expect(cards.map((c) => [c.disabled, c.classList.contains('hs-ghost')])).toEqual([
      [false, false],
      [true, true],
      [true, true],
    ]);
    expect(cards[0]!.classList.contains('hs-suggested')).toBe(true);
  });

  it('dimExceptSelected makes everything but the selected panel inert and hidden from assistive tech', () => {
    mount({ ...everything, descentMode: { dimExceptSelected: true } });
    const dimmed = document.querySelector('.hs-dimmed')!;
    expect(dimmed.hasAttribute('inert')).toBe(true);
    expect(dimmed.getAttribute('aria-hidden')).toBe('true');
    expect(dimmed.contains(panel('glow-board'))).toBe(true);
    expect(dimmed.contains(panel('selected-panel'))).toBe(false);
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['🌊 Send expedition']);
  });

  it('the full rail is neither dimmed nor inert', () => {
    mount(everything);
    expect(document.querySelector('.hs-dimmed, [inert], [aria-hidden="true"].hs-upper')).toBeNull();
  });

  it('revealStagger delays the upper panels by 120 ms steps, the selected panel not at all', () => {
    mount({ ...everything, descentMode: { revealStagger: true } });
    const delays = PANELS.map((p) => panel(p)!.style.animationDelay);
    expect(delays).toEqual(['0ms', '120ms', '240ms', '360ms', '480ms', '']);
  });

  it('flashes only the asked-for bars', () => {
    mount({
      viewStructures: [farm(20), farm(10)],
      descentMode: { flashStructureIdx: 1, flashBiomass: true },
    });
    const flashing = [...document.querySelectorAll('.hs-flash')];
    expect(flashing).toHaveLength(2);
    expect(flashing[0]).toBe(resourceRow('biomass').querySelector('.hs-bar'));
    expect(flashing[1]).toBe(document.querySelectorAll('.hs-int-bar')[1]);
  });

  it('pulses the expedition button under highlightExpedition', () => {
    mount({ selectedClaimId: OTHER_ID, descentMode: { highlightExpedition: true } });
    expect(
      screen.getByRole('button', { name: '🌊 Send expedition' }).classList.contains('hs-highlight'),
    ).toBe(true);
  });
});

describe('lantern panel', () => {
  it('shows the tier, today’s beats, neighbors and the week meter', () => {
    const own = claim({ heartbeatDays: { [TODAY - 7]: 6, [TODAY - 1]: 1, [TODAY]: 3 } });
    mount({ ownState: own, viewBrightness: 'DARK', neighborsInReach: 3 });
    const lantern = panel('lantern-panel')!;
    expect(within(lantern).getByText('DARK')).toBeTruthy();
    expect(within(lantern).getByText('beats 3/6 today')).toBeTruthy();
    expect(within(lantern).getByText('3 neighbors in reach')).toBeTruthy();
    expect(within(lantern).getByText('4 of 8 beats this week — next: DIM')).toBeTruthy();
    const meter = lantern.querySelector('.hs-meter')!;
    expect(meter.getAttribute('title')).toBe('4 of 8 beats this week');
    expect(meter.querySelectorAll('.hs-seg')).toHaveLength(10);
    expect(meter.querySelectorAll('.hs-seg.hs-on')).toHaveLength(5);
  });

  it('hides the neighbor count until it is known', () => {
    mount();
    expect(panel('lantern-panel')!.textContent).not.toContain('neighbors in reach');
  });

  it('refreshes the uptime and today’s beats every second', () => {
    vi.useFakeTimers();
    let clock = Date.UTC(2025, 2, 14, 23, 59, 58);
    const own = claim({ heartbeatDays: { [TODAY]: 2, [TODAY + 1]: 5 } });
    mount({ ownState: own, sessionStartMs: clock - 59_000, now: () => clock });
    const beats = () => screen.getByText(/^beats \d\/6 today$/);
    expect(beats().textContent).toBe('beats 2/6 today');
    expect(beats().title).toBe('burning 59s');

    clock += 3000;
    act(() => vi.advanceTimersByTime(1000));
    expect(beats().textContent).toBe('beats 5/6 today');
    expect(beats().title).toBe('burning 1m 2s');
  });

  it.each([
    ['lanternPulse', { lanternPulse: true }, 'hs-pulsing'],
    ['tierShift', { tierShift: true }, 'hs-shifting'],
  ])('%s animates the icon', (_, over, cls) => {
    mount(over);
    expect(document.querySelector('.hs-lantern-icon')!.classList.contains(cls)).toBe(true);
  });
});

describe('accessibility', () => {
  it.each([
    ['full rail', null],
    ['dimmed rail', { dimExceptSelected: true }],
  ])('%s has no axe violations', async (_, descentMode) => {
    const { container } = mount({
      descentMode,
      neighborsInReach: 2,
      viewStructures: [farm(9), farm(0, true)],
      viewBiomass: 12,
      tendHintSeen: false,
      loadedStates: new Map([[OWN_ID, claim({ glow: 2 })]]),
      selectedClaimId: OTHER_ID,
      expeditionReason: 'Out of reach.',
    });
    const { violations } = await axe.run(container, { rules: { 'color-contrast': { enabled: false } } });
    expect(violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.html).join(' | ')}`)).toEqual([]);
  });
});
