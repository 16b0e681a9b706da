// The live spectrum: each event's band levels, smoothed so bars rise fast and fall slowly.
import type { BarLook } from '$lib/home/glide';

export const BAND_COUNT = 24;
export const RISE = 0.65;
export const FALL = 0.18;

export const zeroBands = (): number[] => new Array(BAND_COUNT).fill(0);

const clamp = (value: number) => Math.min(1, Math.max(0, value));

// A payload's band list as exactly 24 levels in [0, 1].
export function normalizeBands(source: unknown): number[] {
  let list: unknown[] = [];
  if (Array.isArray(source)) list = source;
  else if (source !== null && typeof source === 'object' && Array.isArray((source as { bands?: unknown }).bands)) {
    list = (source as { bands: unknown[] }).bands;
  }
  const levels = list.slice(0, BAND_COUNT).map((entry) => (typeof entry === 'number' && !Number.isNaN(entry) ? clamp(entry) : 0));
  while (levels.length < BAND_COUNT) levels.push(0);
  return levels;
}

export function smoothBands(shown: readonly number[], next: readonly number[]): number[] {
  return next.map((level, index) => {
    const previous = shown[index] ?? 0;
    const factor = level >= previous ? RISE : FALL;
    return clamp(previous + (level - previous) * factor);
  });
}

export function barHeightPercent(level: number): number {
  return Math.max(10, Math.round(12 + level * 88));
}

export function barOpacity(level: number): number {
  return Math.max(0.35, level);
}

export const barLooks = (levels: readonly number[]): BarLook[] =>
  levels.map((level) => ({ height: barHeightPercent(level), opacity: barOpacity(level) }));
