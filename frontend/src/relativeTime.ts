import type { MappingStatus } from './types';

// RFC 3339 as the agent writes it: UTC, any number of fractional digits.
const RFC3339 = /^(\d{4}-\d{2}-\d{2})[Tt](\d{2}:\d{2}:\d{2})(?:\.(\d+))?([Zz]|[+-]\d{2}:\d{2})$/;

// Milliseconds since the epoch, or null for a time that is missing,
// unparsable or not after 1970-01-01 (the agent sends year 1 for "never").
export function parseTimestamp(value: string | null | undefined): number | null {
  if (typeof value !== 'string') return null;
  const m = RFC3339.exec(value.trim());
  if (!m) return null;
  // Date.parse takes at most millisecond precision reliably.
  const fraction = m[3] ? `.${m[3].slice(0, 3).padEnd(3, '0')}` : '';
  const zone = m[4] === 'z' ? 'Z' : m[4];
  const ms = Date.parse(`${m[1]}T${m[2]}${fraction}${zone}`);
  if (Number.isNaN(ms) || ms <= 0) return null;
  return ms;
}

export interface RelativeTime {
  en: string;
  th: string;
}

// A status's last-scan time. Received statuses are never changed, so each is
// parsed once, however often the mappings screen asks while events arrive.
const scanTimes = new WeakMap<MappingStatus, number | null>();
export function lastScanTime(status: MappingStatus): number | null {
  let at = scanTimes.get(status);
  if (at === undefined) {
    at = parseTimestamp(status.lastScanAt);
    scanTimes.set(status, at);
  }
  return at;
}

export function relativeTime(value: string | null | undefined, now: number): RelativeTime {
  return relativeTimeAt(parseTimestamp(value), now);
}

// The same for a time already parsed (null: never).
export function relativeTimeAt(at: number | null, now: number): RelativeTime {
  if (at === null) return { en: 'never', th: '' };
  const minutes = Math.floor((now - at) / 60_000);
  if (minutes < 1) return { en: 'just now', th: 'เมื่อสักครู่' };
  if (minutes < 60) return { en: `${minutes} min ago`, th: `${minutes} นาทีที่แล้ว` };
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return { en: `${hours} h ago`, th: `${hours} ชั่วโมงที่แล้ว` };
  const days = Math.floor(hours / 24);
  return { en: `${days} d ago`, th: `${days} วันที่แล้ว` };
}
