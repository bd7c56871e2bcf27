import { describe, expect, it } from 'vitest';
import { status } from './test/fixtures';
import type { MappingStatus } from './types';
import {
  advance,
  describeProgress,
  initialTracker,
  type CardToast,
  type CardTracker,
} from './uploadProgress';

const NAMES = { name: 'Branch Docs', destination: 'Contracts' };

// Feeds the statuses to one card and collects what it shows and raises.
function play(statuses: Partial<MappingStatus>[]) {
  let tracker: CardTracker = initialTracker;
  const toasts: CardToast[] = [];
  const progress: (string | null)[] = [];
  for (const s of statuses) {
    const step = advance(tracker, status(s), NAMES);
    tracker = step.tracker;
    if (step.toast !== null) toasts.push(step.toast);
    const p = tracker.progress === null ? null : describeProgress(tracker.progress);
    progress.push(p === null ? null : `${p.label} ${p.percent}%`);
  }
  return { toasts, progress, tracker };
}

describe('upload progress', () => {
  it('10 then 4 pending while syncing is file 7 of 10 at 60%', () => {
    const { progress } = play([
      { state: 'syncing', pendingFiles: 10 },
      { state: 'syncing', pendingFiles: 4 },
    ]);
    expect(progress).toEqual(['Uploading 1 of 10 files… 0%', 'Uploading 7 of 10 files… 60%']);
  });

  it('keeps the largest pending count as the total when more files arrive', () => {
    const { progress } = play([
      { state: 'syncing', pendingFiles: 4 },
      { state: 'syncing', pendingFiles: 2 },
      { state: 'scanning', pendingFiles: 6 },
      { state: 'syncing', pendingFiles: 0 },
    ]);
    expect(progress).toEqual([
      'Uploading 1 of 4 files… 0%',
      'Uploading 3 of 4 files… 50%',
      'Uploading 1 of 6 files… 0%',
      'Uploading 6 of 6 files… 100%',
    ]);
  });

  it('starts nothing for an active status with nothing pending', () => {
    const { progress } = play([
      { state: 'scanning', pendingFiles: 0 },
      { state: 'syncing', pendingFiles: 0 },
    ]);
    expect(progress).toEqual([null, null]);
  });

  it('ends tracking with a status that is not active', () => {
    const { progress } = play([
      { state: 'syncing', pendingFiles: 3 },
      { state: 'offline', pendingFiles: 3 },
      { state: 'syncing', pendingFiles: 2 },
    ]);
    expect(progress).toEqual(['Uploading 1 of 3 files… 0%', null, 'Uploading 1 of 2 files… 0%']);
  });

  it.each([
    [{ high: 3, pending: 1 }, 67, 'Uploading 3 of 3 files…'],
    [{ high: 3, pending: 2 }, 33, 'Uploading 2 of 3 files…'],
    [{ high: 1, pending: 0 }, 100, 'Uploading 1 of 1 files…'],
    [{ high: 0, pending: 0 }, 0, 'Uploading 0 of 0 files…'],
    // A pending count above the total never gives a negative share.
    [{ high: 2, pending: 5 }, 0, 'Uploading 1 of 2 files…'],
  ])('%o is %d%% "%s"', (p, percent, label) => {
    expect(describeProgress(p)).toEqual({ percent, label });
  });
});

describe('card toasts', () => {
  it('raises nothing for the first status, whatever it holds', () => {
    for (const first of [
      { state: 'idle', failedFiles: 5 },
      { state: 'syncing', pendingFiles: 9 },
      { state: 'error', failedFiles: 2, pendingFiles: 0 },
    ]) {
      expect(play([first]).toasts).toEqual([]);
    }
  });

  it('reports the files of a finished run', () => {
    const { toasts } = play([
      { state: 'syncing', pendingFiles: 10 },
      { state: 'syncing', pendingFiles: 4 },
      { state: 'idle', pendingFiles: 0 },
    ]);
    expect(toasts).toEqual([
      { variant: 'success', title: 'Sync complete', body: '10 files uploaded to Contracts' },
    ]);
  });

  it('says "Synced to" for a later run that tracked nothing', () => {
    const { toasts } = play([
      { state: 'syncing', pendingFiles: 10 },
      { state: 'idle', pendingFiles: 0 },
      { state: 'scanning', pendingFiles: 0 },
      { state: 'idle', pendingFiles: 0, lastScanAt: '2024-05-10T11:00:00Z' },
    ]);
    expect(toasts.map((t) => t.body)).toEqual([
      '10 files uploaded to Contracts',
      'Synced to Contracts',
    ]);
  });

  it('raises one "Upload failed" for a rise in failures and no completion', () => {
    const { toasts } = play([
      { state: 'syncing', pendingFiles: 3, failedFiles: 1 },
      { state: 'idle', pendingFiles: 0, failedFiles: 3 },
    ]);
    expect(toasts).toEqual([
      {
        variant: 'error',
        title: 'Upload failed',
        body: '2 file(s) in Branch Docs could not be uploaded · อัปโหลดไม่สำเร็จ',
      },
    ]);
  });

  it('raises nothing when failures fall or stay', () => {
    const { toasts } = play([
      { state: 'idle', failedFiles: 3 },
      { state: 'idle', failedFiles: 3, lastScanAt: '2024-05-10T11:00:00Z' },
      { state: 'idle', failedFiles: 0 },
    ]);
    expect(toasts).toEqual([]);
  });

  it('raises no completion while files are still pending after the run', () => {
    const { toasts } = play([
      { state: 'syncing', pendingFiles: 5 },
      { state: 'offline', pendingFiles: 2 },
    ]);
    expect(toasts).toEqual([]);
  });

  it('raises no completion between two statuses that are not active', () => {
    const { toasts } = play([
      { state: 'paused', pendingFiles: 0 },
      { state: 'idle', pendingFiles: 0 },
    ]);
    expect(toasts).toEqual([]);
  });

  it('treats a repeated identical status as no change', () => {
    const { toasts } = play([
      { state: 'syncing', pendingFiles: 2, failedFiles: 0 },
      { state: 'idle', pendingFiles: 0, failedFiles: 1 },
      { state: 'idle', pendingFiles: 0, failedFiles: 1 },
    ]);
    expect(toasts.map((t) => t.title)).toEqual(['Upload failed']);
  });
});
