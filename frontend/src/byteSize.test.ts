import { describe, expect, it } from 'vitest';
import { formatBytes } from './byteSize';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [999, '999 B'],
    [999.4, '999 B'],
    // Rounding up to 1000 of a unit moves to the next one.
    [999.6, '1 KB'],
    [1000, '1 KB'],
    [1050, '1.1 KB'],
    [1549, '1.5 KB'],
    [12_500_000, '12.5 MB'],
    [40_000_000, '40 MB'],
    [40_000_001, '40 MB'],
    [999_949, '999.9 KB'],
    [999_960, '1 MB'],
    [123_456_789, '123.5 MB'],
    [4_700_000_000, '4.7 GB'],
    [2_000_000_000_000, '2 TB'],
    // Past the largest unit the count grows instead.
    [Number.MAX_SAFE_INTEGER, '9 PB'],
    [2.5e18, '2500 PB'],
    [-1, '0 B'],
    [Number.NaN, '0 B'],
    [Number.POSITIVE_INFINITY, '0 B'],
  ])('%d bytes read "%s"', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});
