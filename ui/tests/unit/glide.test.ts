import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createGlide, type BarLook } from '$lib/home/glide';
import { createBarPainter } from '$lib/home/painter';
import { pulseOpacity, pulseStepAt } from '$lib/home/pulse';
import { createStepClock } from '$lib/home/steps';

const look = (height: number, opacity = 0.35): BarLook => ({ height, opacity });
// The height in per cent that a bar's style shows.
const shownHeight = (style: { backgroundSize: string }) => Number.parseFloat(style.backgroundSize.split(' ')[1] ?? '');

describe('the bars glide', () => {
  let drawn: BarLook[][];
  beforeEach(() => {
    vi.useFakeTimers();
    drawn = [];
  });
  afterEach(() => vi.useRealTimers());
  const glideFrom = (looks: BarLook[]) =>
    createGlide(looks, (next) => drawn.push(next), createStepClock(() => Date.now()), () => Date.now());

  it('reaches a new target in three steps of 50 ms, drawing only at the steps', () => {
    const glide = glideFrom([look(12), look(12)]);
    glide.to([look(69, 0.65), look(12)]);
    vi.advanceTimersByTime(49);
    expect(drawn).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(drawn.at(-1)).toEqual([look(31, 0.45), look(12)]);
    vi.advanceTimersByTime(50);
    expect(drawn.at(-1)).toEqual([look(50, 0.55), look(12)]);
    vi.advanceTimersByTime(50);
    expect(drawn.at(-1)).toEqual([look(69, 0.65), look(12)]);
    vi.advanceTimersByTime(1000);
    expect(drawn).toHaveLength(3);
  });

  it('restarts from where a bar stands when its target changes, and leaves the other bars gliding', () => {
    const glide = glideFrom([look(10), look(10)]);
    glide.to([look(40), look(70)]);
    vi.advanceTimersByTime(50); // 20, 30
    glide.to([look(80), look(70)]);
    vi.advanceTimersByTime(50); // first bar: restarted at 20, one step of 20; second: two steps of 20
    expect(drawn.at(-1)).toEqual([look(40), look(50)]);
    vi.advanceTimersByTime(100);
    expect(drawn.at(-1)).toEqual([look(80), look(70)]);
  });

  it('jumps without a glide and forgets one in progress; disposed, it draws no more', () => {
    const glide = glideFrom([look(12)]);
    glide.to([look(100, 1)]);
    glide.jump([look(12)]);
    expect(drawn).toEqual([[look(12)]]);
    glide.to([look(100, 1)]);
    glide.dispose();
    vi.advanceTimersByTime(500);
    expect(drawn).toHaveLength(1);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('the step clock', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
  });
  afterEach(() => vi.useRealTimers());

  it('steps both spectra at the same ticks, the pulse halfway between, and stops once nothing moves', () => {
    const clock = createStepClock(() => Date.now());
    const steps: string[] = [];
    const at = (what: string) => steps.push(`${Date.now()} ${what}`);
    const input = createGlide([look(10)], () => at('input'), clock, () => Date.now());
    const output = createGlide([look(10)], () => at('output'), clock, () => Date.now());
    let pulsing = true;
    clock.runBetween(() => (at('pulse'), pulsing));

    input.to([look(40)]);
    vi.advanceTimersByTime(30);
    output.to([look(40)]); // between ticks: each step shows at the tick nearest to when it is due
    vi.advanceTimersByTime(170);
    expect(steps).toEqual([
      '50 input',
      '75 pulse',
      '100 input',
      '100 output',
      '125 pulse',
      '150 input',
      '150 output',
      '175 pulse',
      '200 output',
    ]);
    pulsing = false;
    vi.advanceTimersByTime(100);
    expect(steps.at(-1)).toBe('225 pulse');
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('the bar painter', () => {
  it('draws into the bars it is attached to, and gives bars shown later the last looks', () => {
    const painter = createBarPainter([look(12)]);
    painter.draw([look(50, 0.5)]);

    const bar = { style: { transform: '', backgroundSize: '', opacity: '' } };
    const detach = painter.attach({ children: [bar] } as unknown as HTMLElement);
    expect(bar.style).toEqual({ transform: 'translateY(50%)', backgroundSize: '100% 50%', opacity: '0.5' });
    painter.draw([look(69.667, 0.65)]);
    // The part that shows is the bar's height; no float noise in what is moved away.
    expect(bar.style).toEqual({ transform: 'translateY(30.333%)', backgroundSize: '100% 69.667%', opacity: '0.65' });
    expect(shownHeight(bar.style)).toBe(69.667);

    detach();
    painter.draw([look(12)]);
    expect(shownHeight(bar.style)).toBe(69.667);
    expect(painter.looks).toEqual([look(12)]);
  });
});

describe('the Stop pulse', () => {
  it.each([
    [0, 0],
    [99, 0],
    [100, 1],
    [1999, 19],
    [2000, 0],
  ])('%i ms after it began, step %i is due', (elapsed, step) => expect(pulseStepAt(elapsed)).toBe(step));

  it.each([
    [0, 1],
    [1, 0.95],
    [9, 0.55],
    [10, 0.5],
    [11, 0.55],
    [19, 0.95],
    [20, 1],
  ])('step %i shows opacity %f', (step, opacity) => expect(pulseOpacity(step)).toBe(opacity));
});
