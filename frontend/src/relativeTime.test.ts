import { describe, expect, it } from 'vitest';
import { parseTimestamp, relativeTime } from './relativeTime';

const NOW = Date.parse('2024-05-10T12:00:00Z');
const minutesAgo = (m: number) => new Date(NOW - m * 60_000).toISOString();

describe('relativeTime', () => {
  it.each([
    ['just now (0 s)', minutesAgo(0), 'just now', 'เมื่อสักครู่'],
    ['59 s', new Date(NOW - 59_000).toISOString(), 'just now', 'เมื่อสักครู่'],
    ['1 min', minutesAgo(1), '1 min ago', '1 นาทีที่แล้ว'],
    ['59 min', minutesAgo(59), '59 min ago', '59 นาทีที่แล้ว'],
    ['60 min', minutesAgo(60), '1 h ago', '1 ชั่วโมงที่แล้ว'],
    ['119 min', minutesAgo(119), '1 h ago', '1 ชั่วโมงที่แล้ว'],
    ['23 h 59 min', minutesAgo(24 * 60 - 1), '23 h ago', '23 ชั่วโมงที่แล้ว'],
    ['24 h', minutesAgo(24 * 60), '1 d ago', '1 วันที่แล้ว'],
    ['47 h', minutesAgo(47 * 60), '1 d ago', '1 วันที่แล้ว'],
    ['48 h', minutesAgo(48 * 60), '2 d ago', '2 วันที่แล้ว'],
    ['a time in the future', minutesAgo(-5), 'just now', 'เมื่อสักครู่'],
  ])('%s', (_what, at, en, th) => {
    expect(relativeTime(at, NOW)).toEqual({ en, th });
  });

  it.each([
    ['the zero time', '0001-01-01T00:00:00Z'],
    ['the epoch itself', '1970-01-01T00:00:00Z'],
    ['before the epoch', '1969-12-31T23:59:59Z'],
    ['an empty text', ''],
    ['garbage', 'yesterday'],
    ['a date without a time', '2024-05-10'],
    ['missing', undefined],
    ['null', null],
  ])('%s is "never" without Thai', (_what, at) => {
    expect(relativeTime(at, NOW)).toEqual({ en: 'never', th: '' });
  });
});

describe('parseTimestamp', () => {
  it.each([
    ['2024-05-10T11:00:00Z', Date.parse('2024-05-10T11:00:00Z')],
    // The agent writes as many fractional digits as it needs.
    ['2024-05-10T11:00:00.123456789Z', Date.parse('2024-05-10T11:00:00.123Z')],
    ['2024-05-10T11:00:00.5Z', Date.parse('2024-05-10T11:00:00.500Z')],
    ['2024-05-10T13:00:00+02:00', Date.parse('2024-05-10T11:00:00Z')],
    ['1970-01-01T00:00:00.001Z', 1],
  ])('%s', (text, ms) => {
    expect(parseTimestamp(text)).toBe(ms);
  });
});
