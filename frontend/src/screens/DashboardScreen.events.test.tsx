import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, screen, within } from '@testing-library/react';
import { MappingService, SystemService } from '../bridge';
import { clock } from '../clock';
import { StatusChip } from '../components/StatusChip';
import { resetAppStore, useAppStore } from '../store';
import { mapping, status } from '../test/fixtures';
import { renderWithProviders } from '../test/render';
import type { MappingStatus } from '../types';
import { DashboardScreen } from './DashboardScreen';

// Every card shows one status chip and the header one more, so the chip's
// renders tell which parts of the screen rendered again.
vi.mock(import('../components/StatusChip'), async (importOriginal) => {
  const real = await importOriginal();
  return { StatusChip: vi.fn(real.StatusChip) };
});
const chipRenders = vi.mocked(StatusChip);

const NOW = Date.parse('2024-05-10T12:00:00Z');
const ago = (minutes: number) => new Date(NOW - minutes * 60_000).toISOString();
const SCANNED = ago(5);

async function showThreeMappings() {
  useAppStore
    .getState()
    .setAuth({ state: 'logged_in', serverUrl: 'https://docs.example.com', detail: '' });
  vi.spyOn(clock, 'now').mockReturnValue(NOW);
  vi.spyOn(SystemService, 'GetAppInfo').mockRejectedValue(new Error('x'));
  vi.spyOn(SystemService, 'GetIdentity').mockRejectedValue(new Error('x'));
  vi.spyOn(MappingService, 'ListMappings').mockResolvedValue(
    [1, 2, 3].map((id) =>
      mapping({
        id,
        name: `Mapping ${id}`,
        status: status({ mappingId: id, lastScanAt: SCANNED }),
      }),
    ),
  );
  renderWithProviders(<DashboardScreen />);
  await screen.findAllByRole('article');
}

const receive = (s: Partial<MappingStatus>) =>
  act(() => useAppStore.getState().applyStatus(status({ lastScanAt: SCANNED, ...s })));
const card = (name: string) => screen.getByRole('article', { name });
const renderedChips = () => chipRenders.mock.calls.map(([props]) => props.presentation.label);

describe('DashboardScreen under status events', () => {
  beforeEach(() => {
    resetAppStore();
    chipRenders.mockClear();
  });
  afterEach(() => {
    resetAppStore();
  });

  it("renders only the card whose mapping's status changed", async () => {
    await showThreeMappings();
    chipRenders.mockClear();

    receive({ mappingId: 2, state: 'syncing', pendingFiles: 5 });
    expect(renderedChips()).toEqual(['Syncing']);
    expect(within(card('Mapping 2')).getByRole('progressbar')).toBeInTheDocument();

    chipRenders.mockClear();
    receive({ mappingId: 2, state: 'syncing', pendingFiles: 4 });
    expect(renderedChips()).toEqual(['Syncing']);
    expect(within(card('Mapping 2')).getByText('Uploading 2 of 5 files…')).toBeInTheDocument();

    chipRenders.mockClear();
    receive({ mappingId: 3, state: 'paused' });
    expect(renderedChips()).toEqual(['Paused']);
    expect(within(card('Mapping 2')).getByText('Uploading 2 of 5 files…')).toBeInTheDocument();
  });

  it('renders nothing again for a status of a mapping not listed', async () => {
    await showThreeMappings();
    chipRenders.mockClear();
    receive({ mappingId: 9, state: 'syncing', pendingFiles: 5 });
    expect(renderedChips()).toEqual([]);
  });

  it("refreshes every card's and the footer's relative times at any status event", async () => {
    await showThreeMappings();
    expect(within(card('Mapping 1')).getByText(/Last scan 5 min ago$/)).toBeInTheDocument();
    vi.spyOn(clock, 'now').mockReturnValue(NOW + 2 * 60_000);
    chipRenders.mockClear();

    receive({ mappingId: 2, state: 'syncing', pendingFiles: 5 });
    expect(within(card('Mapping 1')).getByText(/Last scan 7 min ago$/)).toBeInTheDocument();
    expect(within(card('Mapping 3')).getByText(/Last scan 7 min ago$/)).toBeInTheDocument();
    expect(screen.getByRole('contentinfo')).toHaveTextContent('Last full scan: 7 min ago');
    // Cards 1 and 3 showed a new time: that is all they rendered for.
    expect(renderedChips().sort()).toEqual(['Connected', 'Idle', 'Idle', 'Syncing']);
  });
});
