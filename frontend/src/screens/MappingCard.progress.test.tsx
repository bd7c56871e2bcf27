import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, screen, within } from '@testing-library/react';
import { resetAgentLink, wireAppEvents } from '../appEvents';
import { clock } from '../clock';
import { resetAppStore } from '../store';
import { fakeEventStreams, latest, type FakeEventStream } from '../test/fakeEventStream';
import { mapping, status } from '../test/fixtures';
import { renderWithProviders } from '../test/render';
import { StoreMappingCard } from './MappingCard';

const NOW = Date.parse('2024-05-10T12:00:00Z');
const card = () => screen.getByRole('article', { name: 'Branch Docs' });
const BYTES_LINE = /^\d+(\.\d)? [KMGTP]?B of \d+(\.\d)? [KMGTP]?B$/;

// What the card's progress shows: the bar's name and value and the line of
// bytes under it, or null when it shows no progress.
function progressShown() {
  const bar = within(card()).queryByRole('progressbar');
  if (bar === null) return null;
  return {
    label: bar.getAttribute('aria-label'),
    percent: Number(bar.getAttribute('aria-valuenow')),
    bytes: within(card()).queryByText(BYTES_LINE)?.textContent ?? null,
  };
}

const toastTexts = () =>
  within(screen.getByRole('region', { name: 'Notifications' }))
    .queryAllByRole('status')
    .map((t) => t.textContent);

describe("the card's upload progress, fed by the agent's events", () => {
  let stop: () => void = () => undefined;
  let stream: FakeEventStream;

  beforeEach(async () => {
    resetAppStore();
    resetAgentLink();
    vi.spyOn(clock, 'now').mockReturnValue(NOW);
    const streams = fakeEventStreams();
    stop = wireAppEvents(
      renderWithProviders(<StoreMappingCard mapping={mapping()} />).queryClient,
      streams.fetchEvents,
    );
    stream = latest(streams.made);
    await stream.open();
  });
  afterEach(() => {
    stop();
    resetAppStore();
  });

  // Sends a status as the agent writes it; `extra` holds members beyond the
  // six every status has, such as the bytes in flight.
  const receive = (over: Parameters<typeof status>[0], extra: Record<string, unknown> = {}) =>
    act(() => stream.emit('mapping:status-changed', { ...status(over), ...extra }));

  it('shows the bytes under the bar while they are sent and hides them when the keys go', async () => {
    const steps: [
      string,
      Parameters<typeof status>[0],
      Record<string, unknown>,
      ReturnType<typeof progressShown>,
    ][] = [
      [
        'two files found',
        { state: 'syncing', pendingFiles: 2 },
        {},
        { label: 'Uploading 1 of 2 files…', percent: 0, bytes: null },
      ],
      [
        'the first, a large file, starts',
        { state: 'syncing', pendingFiles: 2 },
        { uploadBytesSent: 0, uploadBytesTotal: 40_000_000 },
        { label: 'Uploading 1 of 2 files…', percent: 0, bytes: '0 B of 40 MB' },
      ],
      [
        'a progress tick',
        { state: 'syncing', pendingFiles: 2 },
        { uploadBytesSent: 12_500_000, uploadBytesTotal: 40_000_000 },
        { label: 'Uploading 1 of 2 files…', percent: 16, bytes: '12.5 MB of 40 MB' },
      ],
      [
        'all of it read',
        { state: 'syncing', pendingFiles: 2 },
        { uploadBytesSent: 40_000_000, uploadBytesTotal: 40_000_000 },
        { label: 'Uploading 1 of 2 files…', percent: 50, bytes: '40 MB of 40 MB' },
      ],
      [
        'the first uploaded',
        { state: 'syncing', pendingFiles: 1 },
        {},
        { label: 'Uploading 2 of 2 files…', percent: 50, bytes: null },
      ],
      [
        'the second being sent',
        { state: 'syncing', pendingFiles: 1 },
        { uploadBytesSent: 1_500, uploadBytesTotal: 2_000 },
        { label: 'Uploading 2 of 2 files…', percent: 88, bytes: '1.5 KB of 2 KB' },
      ],
      ['the run over', { state: 'idle', pendingFiles: 0 }, {}, null],
    ];
    const seen = [];
    for (const [, over, extra] of steps) {
      await receive(over, extra);
      seen.push(progressShown());
    }
    expect(seen).toEqual(steps.map(([, , , shown]) => shown));
    // The ticks of bytes are neither runs nor failures: one completion.
    expect(toastTexts()).toEqual([expect.stringContaining('2 files uploaded to Contracts')]);
  });

  it.each<[string, Record<string, unknown>]>([
    ['text', { uploadBytesSent: '12', uploadBytesTotal: '40' }],
    ['a negative count', { uploadBytesSent: -5, uploadBytesTotal: 40 }],
    ['a fraction', { uploadBytesSent: 0.5, uploadBytesTotal: 40 }],
    ['a total of zero', { uploadBytesSent: 0, uploadBytesTotal: 0 }],
    ['the total alone', { uploadBytesTotal: 40 }],
    ['null', { uploadBytesSent: null, uploadBytesTotal: null }],
  ])('shows no bytes for %s, and the files still', async (_name, extra) => {
    await receive({ state: 'syncing', pendingFiles: 4 });
    await receive({ state: 'syncing', pendingFiles: 3 }, extra);
    expect(progressShown()).toEqual({ label: 'Uploading 2 of 4 files…', percent: 25, bytes: null });
  });

  it('shows the bytes of a file still being sent by a card not counting files', async () => {
    await receive(
      { state: 'idle', pendingFiles: 0 },
      { uploadBytesSent: 1_000_000, uploadBytesTotal: 4_000_000 },
    );
    expect(progressShown()).toEqual({ label: 'Uploading…', percent: 25, bytes: '1 MB of 4 MB' });
    await receive({ state: 'idle', pendingFiles: 0 });
    expect(progressShown()).toBeNull();
  });
});
