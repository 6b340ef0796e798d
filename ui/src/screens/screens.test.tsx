// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { FoundingPanel, type FoundingPanelProps } from './FoundingPanel.tsx';
import { Header } from './Header.tsx';
import { KindlingCeremony, kindleStepIndex } from './KindlingCeremony.tsx';
import { BloomBeat, BLOOM_MS } from './BloomBeat.tsx';
import { BannerStack } from './Banners.tsx';
import { MoveFloat } from './MoveFloat.tsx';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('founding panel', () => {
  const base: FoundingPanelProps = {
    name: 'Kelpmoor',
    spot: { x: -3, y: 4 },
    spacingOk: true,
    anyClaims: true,
    descentRunning: false,
    busy: false,
    onName: () => {},
    onFound: () => {},
  };

  it.each([
    [{}, '(-3, 4) — clear ground', true],
    [{ spacingOk: false }, '(-3, 4) — too close', false],
    [{ spot: null, spacingOk: false }, 'Click the map to choose a spot.', false],
    [{ name: '   ' }, '(-3, 4) — clear ground', false],
    [{ busy: true }, '(-3, 4) — clear ground', false],
    [{ sync: { state: 'in_step', height: 9, signedHeight: 9 } }, 'Takes a few moments.', true],
    [{ sync: { state: 'stalled', height: 4, signedHeight: 9 } }, 'Takes a few moments.', true],
    [
      { sync: { state: 'catching_up', height: 1_234, signedHeight: 10_000 } },
      '1,234 of 10,000 blocks',
      false,
    ],
    [
      { sync: { state: 'catching_up', height: 0, signedHeight: null } },
      'Listening for the keepers of the world…',
      false,
    ],
  ] as const)('%o reads "%s"; "Found claim" enabled: %s', (change, line, enabled) => {
    render(<FoundingPanel {...base} {...change} />);
    expect(screen.getByText(line)).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Found claim' }) as HTMLButtonElement).disabled).toBe(
      !enabled,
    );
  });

  it('invites settling near the lights only when there are lights and no descent', () => {
    const { rerender } = render(<FoundingPanel {...base} />);
    expect(screen.queryByText('Settle near the lights, or claim the dark.')).not.toBeNull();
    rerender(<FoundingPanel {...base} anyClaims={false} />);
    expect(screen.queryByText('Settle near the lights, or claim the dark.')).toBeNull();
    rerender(<FoundingPanel {...base} descentRunning />);
    expect(screen.queryByText('Settle near the lights, or claim the dark.')).toBeNull();
  });

  it('takes at most 40 characters and reports what was typed', () => {
    const onName = vi.fn();
    render(<FoundingPanel {...base} onName={onName} />);
    const input = screen.getByPlaceholderText('Name your claim') as HTMLInputElement;
    expect(input.maxLength).toBe(40);
    fireEvent.change(input, { target: { value: 'Drift' } });
    expect(onName).toHaveBeenCalledWith('Drift');
  });
});

describe('header', () => {
  it.each([
    [true, false, 'connected', '🔊', 'Mute ambient sound', 'Mute the deep'],
    [false, true, 'adrift — reconnecting…', '🔇', 'Unmute ambient sound', 'Unmute the deep'],
  ])('connected %s, muted %s', (connected, muted, word, chip, label, tip) => {
    const onToggleMute = vi.fn();
    const address = 'nl1qqqqqqqqqqqqqqqqqqqq';
    render(
      <Header
        connected={connected}
        address={address}
        soundMuted={muted}
        helpOpen={false}
        onToggleMute={onToggleMute}
        onOpenHelp={() => {}}
      />,
    );
    expect(screen.getByText(word)).toBeTruthy();
    expect(screen.getByTitle(address).textContent).toBe('nl1qqqqqqqqq…');
    const button = screen.getByRole('button', { name: label });
    expect(button.textContent).toBe(chip);
    expect(button.title).toBe(tip);
    fireEvent.click(button);
    expect(onToggleMute).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: '? how to play' })).toBeTruthy();
  });
});

describe('kindling', () => {
  it.each([
    [null, 0],
    ['Checking your access…', 0],
    ['Finding a sponsor', 0],
    ['Requesting sponsorship (proof-of-work)', 1],
    ['Waiting for approval', 2],
    ['something unexpected', 0],
  ])('phase %s is step %i', (phase, step) => {
    expect(kindleStepIndex(phase)).toBe(step);
    const { container } = render(<KindlingCeremony phase={phase} />);
    const states = [...container.querySelectorAll('.kindle-step')].map((li) => li.className.split(' ')[1]);
    expect(states).toEqual(
      ['done', 'done', 'done'].map((_, i) => (i < step ? 'done' : i === step ? 'active' : 'idle')),
    );
    expect(container.querySelector('.ceremony-lantern')?.classList.contains(`stage-${step}`)).toBe(true);
  });
});

describe('bloom beat', () => {
  it.each([
    [false, BLOOM_MS],
    [true, 0],
  ])('with reduced motion %s ends once after %i ms', (reduced, ms) => {
    vi.useFakeTimers();
    const onEnd = vi.fn();
    const { container } = render(<BloomBeat onEnd={onEnd} reducedMotion={reduced} />);
    act(() => vi.advanceTimersByTime(Math.max(0, ms - 1)));
    expect(onEnd).toHaveBeenCalledTimes(ms === 0 ? 1 : 0);
    act(() => vi.advanceTimersByTime(1));
    fireEvent.click(container.querySelector('.bloom')!);
    expect(onEnd).toHaveBeenCalledTimes(1);
  });

  it('ends at once on a click', () => {
    vi.useFakeTimers();
    const onEnd = vi.fn();
    render(<BloomBeat onEnd={onEnd} reducedMotion={false} />);
    fireEvent.click(screen.getByText('Your lantern takes.'));
    act(() => vi.advanceTimersByTime(BLOOM_MS));
    expect(onEnd).toHaveBeenCalledTimes(1);
  });
});

describe('floats and banners', () => {
  it('stacks the action error above the network error', () => {
    const { container } = render(
      <BannerStack error="the ground would not hold — try again" netError="HTTP 500" />,
    );
    expect([...container.querySelectorAll('.banner')].map((b) => b.textContent)).toEqual([
      'the ground would not hold — try again',
      'HTTP 500',
    ]);
  });

  it('keeps the last move while the float fades out', () => {
    const status = { label: 'Building the kelp farm', flavor: 'Kelp roots test the silt…' };
    const { container, rerender } = render(<MoveFloat status={status} />);
    expect(container.querySelector('.move-float')?.className).toBe('move-float open');
    expect(container.textContent).toBe('Building the kelp farm — Kelp roots test the silt…');
    rerender(<MoveFloat status={null} />);
    expect(container.querySelector('.move-float')?.className).toBe('move-float');
    expect(container.textContent).toBe('Building the kelp farm — Kelp roots test the silt…');
  });
});
