import { describe, expect, it } from 'vitest';
import { status } from './test/fixtures';
import type { MappingStatus } from './types';
import {
  advance,
  bytesInFlight,
  describeProgress,
  initialTracker,
  requestScan,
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
    const p = describeProgress(tracker.progress, null);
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
    [{ high: 1, pending: 0 }, 100, 'Uploading 1 of 1 file…'],
    [{ high: 0, pending: 0 }, 0, 'Uploading 0 of 0 files…'],
    // A pending count above the total never gives a negative share.
    [{ high: 2, pending: 5 }, 0, 'Uploading 1 of 2 files…'],
  ])('%o is %d%% "%s"', (p, percent, label) => {
    expect(describeProgress(p, null)).toEqual({ percent, label, bytes: null });
  });

  it.each<[string, Partial<MappingStatus>, { sent: number; total: number } | null]>([
    ['no keys', {}, null],
    [
      'both keys',
      { uploadBytesSent: 12_500_000, uploadBytesTotal: 40_000_000 },
      { sent: 12_500_000, total: 40_000_000 },
    ],
    ['nothing sent yet', { uploadBytesSent: 0, uploadBytesTotal: 7 }, { sent: 0, total: 7 }],
    [
      'more sent than the total',
      { uploadBytesSent: 9, uploadBytesTotal: 7 },
      { sent: 7, total: 7 },
    ],
    ['a total of zero', { uploadBytesSent: 0, uploadBytesTotal: 0 }, null],
    ['the total alone', { uploadBytesTotal: 7 }, null],
    ['the sent count alone', { uploadBytesSent: 7 }, null],
    ['a negative count', { uploadBytesSent: -1, uploadBytesTotal: 7 }, null],
    ['a fraction', { uploadBytesSent: 1.5, uploadBytesTotal: 7 }, null],
    ['an unsafe integer', { uploadBytesSent: 0, uploadBytesTotal: 2 ** 60 }, null],
    ['an infinite total', { uploadBytesSent: 0, uploadBytesTotal: Number.POSITIVE_INFINITY }, null],
    // The status is parsed JSON: a value of another type is possible.
    [
      'text',
      { uploadBytesSent: '5', uploadBytesTotal: 7 } as unknown as Partial<MappingStatus>,
      null,
    ],
    [
      'null',
      { uploadBytesSent: null, uploadBytesTotal: 7 } as unknown as Partial<MappingStatus>,
      null,
    ],
  ])('a status with %s carries bytes %o', (_name, over, bytes) => {
    expect(bytesInFlight(status(over))).toEqual(bytes);
  });

  it.each<
    [
      string,
      { high: number; pending: number } | null,
      { sent: number; total: number } | null,
      ReturnType<typeof describeProgress>,
    ]
  >([
    ['neither', null, null, null],
    [
      'one large file a third sent',
      { high: 1, pending: 1 },
      { sent: 12_500_000, total: 40_000_000 },
      { percent: 31, label: 'Uploading 1 of 1 file…', bytes: '12.5 MB of 40 MB' },
    ],
    [
      'the seventh of ten files half sent',
      { high: 10, pending: 4 },
      { sent: 500, total: 1000 },
      { percent: 65, label: 'Uploading 7 of 10 files…', bytes: '500 B of 1 KB' },
    ],
    [
      'the last byte read, the answer not yet in',
      { high: 1, pending: 1 },
      { sent: 40_000_000, total: 40_000_000 },
      { percent: 99, label: 'Uploading 1 of 1 file…', bytes: '40 MB of 40 MB' },
    ],
    [
      'bytes still in flight once the counts say done',
      { high: 2, pending: 0 },
      { sent: 1, total: 2 },
      { percent: 99, label: 'Uploading 2 of 2 files…', bytes: '1 B of 2 B' },
    ],
    [
      'bytes with no files tracked',
      null,
      { sent: 1_000_000, total: 4_000_000 },
      { percent: 25, label: 'Uploading…', bytes: '1 MB of 4 MB' },
    ],
  ])('progress of %s', (_name, p, bytes, view) => {
    expect(describeProgress(p, bytes)).toEqual(view);
  });
});

type Step = Partial<MappingStatus> | 'scan now';

// Feeds statuses, and the user's Scan now presses, to one card and collects
// the toasts it raises as "title: body".
function toastsOf(steps: Step[]): string[] {
  let tracker: CardTracker = initialTracker;
  const raised: string[] = [];
  for (const s of steps) {
    if (s === 'scan now') {
      tracker = requestScan(tracker);
      continue;
    }
    const step = advance(tracker, status(s), NAMES);
    tracker = step.tracker;
    if (step.toast !== null) raised.push(`${step.toast.title}: ${step.toast.body}`);
  }
  return raised;
}

const ts = (minute: number) => `2024-05-10T11:${String(minute).padStart(2, '0')}:00Z`;
const DONE_10 = 'Sync complete: 10 files uploaded to Contracts';

describe('card toasts', () => {
  it.each<[string, Step[], string[]]>([
    ['the first status, with failures', [{ state: 'idle', failedFiles: 5 }], []],
    ['the first status, syncing', [{ state: 'syncing', pendingFiles: 9 }], []],
    ['the first status, in error', [{ state: 'error', failedFiles: 2 }], []],
    [
      'a run that uploaded 10 files',
      [
        { state: 'syncing', pendingFiles: 10 },
        { state: 'syncing', pendingFiles: 4 },
        { state: 'idle', pendingFiles: 0 },
      ],
      [DONE_10],
    ],
    [
      'a run that uploaded one file',
      [
        { state: 'syncing', pendingFiles: 1 },
        { state: 'idle', pendingFiles: 0 },
      ],
      ['Sync complete: 1 file uploaded to Contracts'],
    ],
    [
      'a later rescan that uploaded nothing',
      [
        { state: 'syncing', pendingFiles: 10 },
        { state: 'idle', pendingFiles: 0 },
        { state: 'scanning', pendingFiles: 0 },
        { state: 'idle', pendingFiles: 0, lastScanAt: ts(1) },
      ],
      [DONE_10],
    ],
    [
      'rescans of an unchanged folder, again and again',
      [1, 2, 3].flatMap((m): Step[] => [
        { state: 'scanning', lastScanAt: ts(m - 1) },
        { state: 'idle', lastScanAt: ts(m) },
      ]),
      [],
    ],
    [
      'Scan now that found nothing to upload',
      [{ state: 'idle' }, 'scan now', { state: 'scanning' }, { state: 'idle', lastScanAt: ts(1) }],
      ['Sync complete: Synced to Contracts'],
    ],
    [
      'Scan now is reported once, not at the rescans after it',
      [
        { state: 'idle' },
        'scan now',
        { state: 'scanning' },
        { state: 'idle', lastScanAt: ts(1) },
        { state: 'scanning', lastScanAt: ts(1) },
        { state: 'idle', lastScanAt: ts(2) },
      ],
      ['Sync complete: Synced to Contracts'],
    ],
    [
      'failures rising from 1 to 3 as the run ends',
      [
        { state: 'syncing', pendingFiles: 3, failedFiles: 1 },
        { state: 'idle', pendingFiles: 0, failedFiles: 3 },
      ],
      ['Upload failed: 2 file(s) in Branch Docs could not be uploaded · อัปโหลดไม่สำเร็จ'],
    ],
    [
      'a run with a failure before its end raises only the failure',
      [
        { state: 'idle' },
        { state: 'syncing', pendingFiles: 23 },
        { state: 'syncing', pendingFiles: 10, failedFiles: 1 },
        { state: 'idle', pendingFiles: 0, failedFiles: 1 },
      ],
      ['Upload failed: 1 file(s) in Branch Docs could not be uploaded · อัปโหลดไม่สำเร็จ'],
    ],
    [
      'failures that fall or stay',
      [
        { state: 'idle', failedFiles: 3 },
        { state: 'idle', failedFiles: 3, lastScanAt: ts(1) },
        { state: 'idle', failedFiles: 0 },
      ],
      [],
    ],
    [
      'a run that ends with files still pending',
      [
        { state: 'syncing', pendingFiles: 5 },
        { state: 'offline', pendingFiles: 2 },
      ],
      [],
    ],
    [
      'a run that ends with the source folder gone',
      [
        { state: 'syncing', pendingFiles: 4 },
        { state: 'source_unavailable', detail: 'scanner: source unavailable' },
      ],
      [],
    ],
    [
      'a run that ends in error',
      [
        { state: 'scanning', pendingFiles: 2 },
        { state: 'error', detail: 'mapping deleted on server' },
      ],
      [],
    ],
    [
      'Scan now that ends offline',
      [{ state: 'idle' }, 'scan now', { state: 'scanning' }, { state: 'offline', detail: 'x' }],
      [],
    ],
    [
      'pausing a syncing mapping',
      [
        { state: 'syncing', pendingFiles: 0 },
        { state: 'paused', pendingFiles: 0 },
      ],
      [],
    ],
    [
      'resuming a paused mapping',
      [
        { state: 'paused' },
        { state: 'starting' },
        { state: 'scanning' },
        { state: 'idle', lastScanAt: ts(1) },
      ],
      [],
    ],
    [
      'two statuses that are not active',
      [
        { state: 'paused', pendingFiles: 0 },
        { state: 'idle', pendingFiles: 0 },
      ],
      [],
    ],
    [
      'a repeated identical status',
      [
        { state: 'syncing', pendingFiles: 2, failedFiles: 0 },
        { state: 'idle', pendingFiles: 0, failedFiles: 1 },
        { state: 'idle', pendingFiles: 0, failedFiles: 1 },
      ],
      ['Upload failed: 1 file(s) in Branch Docs could not be uploaded · อัปโหลดไม่สำเร็จ'],
    ],
  ])('%s', (_name, steps, expected) => {
    expect(toastsOf(steps)).toEqual(expected);
  });
});
