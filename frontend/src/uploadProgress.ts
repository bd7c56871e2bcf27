import { formatBytes } from './byteSize';
import type { MappingStatus } from './types';

// Upload progress and the toasts a card raises, worked out from the
// successive statuses the card shows.

export function isActive(state: string): boolean {
  return state === 'syncing' || state === 'scanning';
}

export interface Progress {
  // Largest pending count seen while tracking in this run.
  high: number;
  // Latest pending count.
  pending: number;
}

export interface CardTracker {
  previous: MappingStatus | null;
  // Progress while tracked; null when nothing is tracked.
  progress: Progress | null;
  // The high of the current (or just ended) run; null when that run tracked
  // nothing. Kept after tracking ends, for the completion toast.
  runHigh: number | null;
  // Whether files failed during the current (or just ended) run.
  runFailed: boolean;
  // The user asked for a scan (Scan now) that has not ended yet; its end is
  // reported even when it uploaded nothing.
  scanRequested: boolean;
}

export const initialTracker: CardTracker = {
  previous: null,
  progress: null,
  runHigh: null,
  runFailed: false,
  scanRequested: false,
};

// The tracker once the user asked for a scan.
export function requestScan(tracker: CardTracker): CardTracker {
  return { ...tracker, scanRequested: true };
}

function filesCount(n: number): string {
  return n === 1 ? '1 file' : `${n} files`;
}

export interface CardToast {
  variant: 'success' | 'error';
  title: string;
  body: string;
}

export interface CardNames {
  name: string;
  destination: string;
}

// The bytes in flight are left out: they change at every progress tick and
// move neither the file counts nor the toasts.
export function sameStatus(a: MappingStatus, b: MappingStatus): boolean {
  return (
    a.mappingId === b.mappingId &&
    a.state === b.state &&
    a.pendingFiles === b.pendingFiles &&
    a.failedFiles === b.failedFiles &&
    a.lastScanAt === b.lastScanAt &&
    a.detail === b.detail
  );
}

// The tracker after `next` is shown, and the toast that change raises, if any.
// A status equal to the one shown before is no change. Only a run that ended
// idle with no new failures is reported as a success, and one that uploaded
// nothing only when the user asked for it; a failure is reported once, when
// the failed count grows.
export function advance(
  tracker: CardTracker,
  next: MappingStatus,
  names: CardNames,
): { tracker: CardTracker; toast: CardToast | null } {
  const prev = tracker.previous;
  if (prev !== null && sameStatus(prev, next)) return { tracker, toast: null };

  const active = isActive(next.state);
  const runStarts = active && (prev === null || !isActive(prev.state));
  let runHigh = runStarts ? null : tracker.runHigh;
  let runFailed = runStarts ? false : tracker.runFailed;
  let scanRequested = tracker.scanRequested;
  let progress: Progress | null = tracker.progress;
  if (!active) {
    progress = null;
  } else if (progress !== null || next.pendingFiles > 0) {
    progress = {
      high: Math.max(progress?.high ?? 0, next.pendingFiles),
      pending: next.pendingFiles,
    };
    runHigh = progress.high;
  }

  let toast: CardToast | null = null;
  if (prev !== null) {
    const newlyFailed = next.failedFiles - prev.failedFiles;
    const runEnds = isActive(prev.state) && !active;
    if (newlyFailed > 0) {
      runFailed = true;
      toast = {
        variant: 'error',
        title: 'Upload failed',
        body: `${newlyFailed} file(s) in ${names.name} could not be uploaded · อัปโหลดไม่สำเร็จ`,
      };
    } else if (
      runEnds &&
      next.state === 'idle' &&
      next.pendingFiles === 0 &&
      !runFailed &&
      (runHigh !== null || scanRequested)
    ) {
      toast = {
        variant: 'success',
        title: 'Sync complete',
        body:
          runHigh !== null
            ? `${filesCount(runHigh)} uploaded to ${names.destination}`
            : `Synced to ${names.destination}`,
      };
    }
    if (runEnds) scanRequested = false;
  }
  return { tracker: { previous: next, progress, runHigh, runFailed, scanRequested }, toast };
}

// The uploads a status says are being sent, summed over the files in flight.
export interface BytesInFlight {
  sent: number;
  total: number;
}

// Sizes come from the agent as whole non-negative byte counts; anything else
// (a missing key, text, a fraction, a negative or unsafe number) is not shown.
function isByteCount(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
}

// The bytes being sent, or null when the status carries none (or nothing
// usable). More sent than the total is read as all of it.
export function bytesInFlight(status: MappingStatus): BytesInFlight | null {
  const { uploadBytesSent: sent, uploadBytesTotal: total } = status;
  if (!isByteCount(sent) || !isByteCount(total) || total === 0) return null;
  return { sent: Math.min(sent, total), total };
}

export interface ProgressView {
  percent: number;
  label: string;
  // "12.5 MB of 40 MB" while uploads are being sent, else null.
  bytes: string | null;
}

// What the card's progress shows: nothing, when no files are tracked and
// nothing is being sent. The files done fill the bar, and the share sent of
// what is in flight fills the next file's part, so a single large file moves
// it too. With several files in flight their shares count as one file: the
// bar may lag, never run ahead. It reaches 100% only once nothing is in
// flight.
export function describeProgress(
  p: Progress | null,
  bytes: BytesInFlight | null,
): ProgressView | null {
  if (p === null && bytes === null) return null;
  const high = p?.high ?? 0;
  const done = p === null ? 0 : Math.max(p.high - p.pending, 0);
  const sending = bytes === null ? 0 : bytes.sent / bytes.total;
  const share = Math.min((done + sending) / Math.max(high, 1), 1);
  const percent = Math.round(share * 100);
  return {
    percent: bytes === null ? percent : Math.min(percent, 99),
    label:
      p === null
        ? 'Uploading…'
        : `Uploading ${Math.min(high, done + 1)} of ${high} ${high === 1 ? 'file' : 'files'}…`,
    bytes: bytes === null ? null : `${formatBytes(bytes.sent)} of ${formatBytes(bytes.total)}`,
  };
}
