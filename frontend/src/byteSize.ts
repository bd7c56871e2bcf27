// Byte sizes as the page shows them: decimal units (1 KB = 1000 bytes, as
// file managers and the bundle-size report count), at most one decimal, a
// trailing ".0" dropped, and the page's plain number form (no grouping, "."
// for the decimal point) whatever the browser's locale.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

// Whole bytes in B, tenths in the larger units.
function rounded(value: number, unit: number): number {
  return unit === 0 ? Math.round(value) : Math.round(value * 10) / 10;
}

// "0 B" for a count that is not a size (negative, NaN, infinite).
export function formatBytes(bytes: number): string {
  let value = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let unit = 0;
  // The unit is chosen after rounding, so 999,960 bytes reads "1 MB", never
  // "1000 KB".
  while (unit < UNITS.length - 1 && rounded(value, unit) >= 1000) {
    value /= 1000;
    unit += 1;
  }
  return `${rounded(value, unit)} ${UNITS[unit]}`;
}
