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

export interface ProgressView {
  percent: number;
  label: string;
}

export function describeProgress(p: Progress): ProgressView {
  const done = Math.max(p.high - p.pending, 0);
  const percent = p.high === 0 ? 0 : Math.round((done / p.high) * 100);
  return {
    percent,
    label: `Uploading ${Math.min(p.high, done + 1)} of ${p.high} ${p.high === 1 ? 'file' : 'files'}…`,
  };
}
