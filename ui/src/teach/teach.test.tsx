// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { HowToPlay } from './HowToPlay.tsx';
import { CoachCard } from './CoachCard.tsx';
import { hasSeenCoach, hasSeenHint, markCoachSeen, markHintSeen } from './teachHints.ts';
import { memoryStorage } from '../controller/__fixtures__/gameFixtures.ts';

afterEach(cleanup);

describe('one-time flags', () => {
  it.each([
    [{ 'skarrow-coach:found': '1' }, false, true],
    [{ 'skarrow-coach:found': 'yes' }, false, false],
    [{ 'skarrow-coach:found': '1 ' }, false, false],
    [{}, false, false],
    [{}, true, true],
  ])('%o (broken %s) counts as seen: %s', (stored, broken, seen) => {
    expect(hasSeenCoach('found', memoryStorage(stored, broken))).toBe(seen);
  });

  it('writes "1" under the whole key and ignores a failed write', () => {
    const storage = memoryStorage();
    markCoachSeen('lantern', storage);
    markHintSeen('skarrow-hint-tier', storage);
    expect([storage.getItem('skarrow-coach:lantern'), storage.getItem('skarrow-hint-tier')]).toEqual([
      '1',
      '1',
    ]);
    expect(hasSeenHint('skarrow-hint-tend', storage)).toBe(false);
    expect(() => markHintSeen('skarrow-hint-tend', memoryStorage({}, true))).not.toThrow();
    expect(hasSeenHint('x', undefined)).toBe(true);
  });
});

describe('coach cards', () => {
  it.each([
    [
      'found',
      '🏮 Founding a homestead',
      'One shared seafloor. Claim ground 2+ units from any neighbor.',
      '2+ units',
    ],
    [
      'lantern',
      '🏮 Your lantern',
      'Your lantern burns while the game runs. Brighter lantern, faster farms.',
      null,
    ],
  ] as const)('%s reads as written', (kind, kicker, body, bold) => {
    const onGotIt = vi.fn();
    const { container } = render(<CoachCard kind={kind} onGotIt={onGotIt} />);
    expect(screen.getByRole('note').textContent).toBe(`${kicker}${body}Got it`);
    expect(container.querySelector('b')?.textContent ?? null).toBe(bold);
    fireEvent.click(screen.getByRole('button', { name: 'Got it' }));
    expect(onGotIt).toHaveBeenCalledTimes(1);
  });
});

describe('how to play', () => {
  it('reads every rule with the numbers of the game', () => {
    render(<HowToPlay onClose={() => {}} />);
    const text = screen.getByRole('dialog').textContent;
    for (const line of [
      'How to play 🏮',
      'You are the lantern. Claim ground. Build. Keep it lit.',
      'Name yourself, click open ground — 2+ units from any neighbor.',
      'You start with 10 salvage.',
      'Burns while the game runs — up to 6 beats a day.',
      'Beats this week set brightness:',
      'LIT · 25+ · farms 2/day · slow decay',
      'DIM · 8+ · farms 1/day',
      'DARK · under 8 · farms 0.5/day · fast decay',
      'Everything wears: −1 health a day (0.5 LIT · 2 DARK).',
      'Tend for 2 biomass — farms grow it.',
      "At 0 it's a ruin. Ruins don't come back.",
      'Spend salvage. Expeditions bring more.',
      'Kelp farm5 salvagegrows biomass daily. Brighter = more.',
      'Storehouse8 salvageboth caps +20 (base 20).',
      'Beacon6 salvagereach +4 (base 6).',
      'Visit any lantern in reach — once each per day.',
      'Brings home 1–3 salvage; your light keeps their claim burning.',
      '1 glow per standing structure, per LIT day.',
      'Bragging rights.',
      'Go dark and the abyss advances. No server, no company — The Skarrow runs on the Nautiline network, kept alive by its players.',
      'Back to the skarrow',
    ]) {
      expect(text).toContain(line);
    }
    expect([...document.querySelectorAll('.hp-card h3')].map((h) => h.textContent)).toEqual([
      'Found',
      'Your lantern',
      'The abyss',
      'Build',
      'Expeditions',
      'Glow',
    ]);
  });

  it.each([
    ['the backdrop', () => fireEvent.click(document.querySelector('.overlay')!)],
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' })],
    ['its button', () => fireEvent.click(screen.getByRole('button', { name: 'Back to the skarrow' }))],
  ])('closes by %s, and not by a click inside', (_how, close) => {
    const onClose = vi.fn();
    render(<HowToPlay onClose={onClose} />);
    fireEvent.click(screen.getByRole('dialog'));
    expect(onClose).not.toHaveBeenCalled();
    close();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('takes the focus and gives it back to the opener', () => {
    const opener = document.createElement('button');
    document.body.append(opener);
    opener.focus();
    const { unmount } = render(<HowToPlay onClose={() => {}} />);
    expect(document.activeElement).toBe(screen.getByRole('dialog'));
    unmount();
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });
});
