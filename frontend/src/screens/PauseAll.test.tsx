import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { MappingService, SyncService } from '../bridge';
import { resetPausedAll, usePausedAll } from '../pausedAll';
import { mapping, status } from '../test/fixtures';
import { deferred, renderWithProviders } from '../test/render';
import { MappingCard } from './MappingCard';
import { PauseAllButton, PausedAllBanner } from './PauseAll';

const pauseAllBy = (paused: boolean) => act(() => usePausedAll.setState({ paused }));

describe('PausedAllBanner and PauseAllButton', () => {
  beforeEach(() => resetPausedAll());
  afterEach(() => vi.restoreAllMocks());

  it('shows the banner only while everything is paused, whoever paused it', () => {
    renderWithProviders(<PausedAllBanner />);
    expect(screen.queryByText(/All sync is paused/)).not.toBeInTheDocument();
    pauseAllBy(true); // as the tray's event would
    expect(screen.getByRole('status')).toHaveTextContent('All sync is paused');
    pauseAllBy(false);
    expect(screen.queryByRole('status')).not.toBeInTheDocument();
  });

  it('resumes everything from the banner once the agent has done it', async () => {
    const answer = deferred<undefined>();
    const set = vi.spyOn(SyncService, 'SetPausedAll').mockReturnValue(answer.promise);
    renderWithProviders(<PausedAllBanner />);
    pauseAllBy(true);
    fireEvent.click(within(screen.getByRole('status')).getByRole('button', { name: 'Resume all' }));
    expect(set).toHaveBeenCalledWith(false);
    // Until the agent answers, the pause still holds and the button waits.
    expect(screen.getByRole('button', { name: 'Resume all' })).toBeDisabled();
    await act(async () => answer.resolve(undefined));
    expect(screen.queryByRole('status')).not.toBeInTheDocument();
    expect(usePausedAll.getState().paused).toBe(false);
  });

  it('keeps the pause and says why when the agent refuses', async () => {
    vi.spyOn(SyncService, 'SetPausedAll').mockRejectedValue(new Error('not signed in'));
    renderWithProviders(<PausedAllBanner />);
    pauseAllBy(true);
    fireEvent.click(screen.getByRole('button', { name: 'Resume all' }));
    await waitFor(() => expect(screen.getByRole('status')).toHaveTextContent('not signed in'));
    expect(usePausedAll.getState().paused).toBe(true);
  });

  it.each([
    { paused: false, label: 'Pause all', sends: true },
    { paused: true, label: 'Resume all', sends: false },
  ])('the header button says $label and sends $sends', async ({ paused, label, sends }) => {
    const set = vi.spyOn(SyncService, 'SetPausedAll').mockResolvedValue(undefined);
    renderWithProviders(<PauseAllButton />);
    pauseAllBy(paused);
    fireEvent.click(screen.getByRole('button', { name: label }));
    expect(set).toHaveBeenCalledWith(sends);
    await waitFor(() => expect(usePausedAll.getState().paused).toBe(sends));
    expect(screen.getByRole('button', { name: sends ? 'Resume all' : 'Pause all' })).toBeEnabled();
  });
});

describe('MappingCard pause button', () => {
  beforeEach(() => resetPausedAll());
  afterEach(() => vi.restoreAllMocks());

  it.each([
    { own: false, all: false, label: 'Pause', call: 'own', to: true },
    { own: true, all: false, label: 'Resume', call: 'own', to: false },
    { own: false, all: true, label: 'Resume', call: 'all', to: false },
    { own: true, all: true, label: 'Resume', call: 'own', to: false },
  ])(
    'own pause $own, all paused $all: "$label" changes the $call pause',
    async ({ own, all, label, call, to }) => {
      const setOwn = vi.spyOn(MappingService, 'SetPaused').mockResolvedValue(undefined);
      const setAll = vi.spyOn(SyncService, 'SetPausedAll').mockResolvedValue(undefined);
      const m = mapping({ paused: own, status: status({ state: own || all ? 'paused' : 'idle' }) });
      renderWithProviders(<MappingCard mapping={m} status={m.status} />);
      pauseAllBy(all);
      const card = screen.getByRole('article', { name: 'Branch Docs' });
      expect(
        within(card).queryByRole('button', { name: label === 'Pause' ? 'Resume' : 'Pause' }),
      ).not.toBeInTheDocument();
      fireEvent.click(within(card).getByRole('button', { name: label }));
      if (call === 'own') {
        await waitFor(() => expect(setOwn).toHaveBeenCalledWith(1, to));
        expect(setAll).not.toHaveBeenCalled();
      } else {
        await waitFor(() => expect(setAll).toHaveBeenCalledWith(to));
        expect(setOwn).not.toHaveBeenCalled();
      }
    },
  );
});
