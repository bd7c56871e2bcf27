import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { MappingService } from '../bridge';
import { clock } from '../clock';
import { mapping, status } from '../test/fixtures';
import { deferred, renderWithProviders } from '../test/render';
import type { MappingStatus, MappingView } from '../types';
import { MappingCard } from './MappingCard';

const NOW = Date.parse('2024-05-10T12:00:00Z');

// Renders one card; `show` changes the status it shows, as the store or the
// list would.
function renderCard(m: MappingView = mapping(), first: MappingStatus = m.status) {
  vi.spyOn(clock, 'now').mockReturnValue(NOW);
  const view = renderWithProviders(<MappingCard mapping={m} status={first} />);
  const invalidate = vi.spyOn(view.queryClient, 'invalidateQueries');
  const show = (s: Partial<MappingStatus>) =>
    act(() => {
      view.rerenderUi(<MappingCard mapping={m} status={status({ mappingId: m.id, ...s })} />);
    });
  return { ...view, show, invalidate };
}

const toastRegion = () => screen.getByRole('region', { name: 'Notifications' });
const card = () => screen.getByRole('article', { name: 'Branch Docs' });

describe('MappingCard', () => {
  it('shows the name, the route, the status chip and the counts', () => {
    renderCard(
      mapping({
        status: status({
          state: 'paused',
          pendingFiles: 3,
          failedFiles: 0,
          lastScanAt: '2024-05-10T11:01:00Z',
        }),
      }),
    );
    expect(within(card()).getByRole('heading', { name: 'Branch Docs' })).toBeInTheDocument();
    const path = within(card()).getByText('/home/ann/Documents/branch');
    expect(path).toHaveAttribute('title', '/home/ann/Documents/branch');
    expect(within(card()).getByText('Contracts')).toBeInTheDocument();
    expect(within(card()).getByText('Paused').closest('.chip')).toHaveAttribute(
      'title',
      'Paused · หยุดชั่วคราว',
    );
    expect(
      within(card()).getByText('3 pending · 0 failed · Last scan 59 min ago'),
    ).toBeInTheDocument();
    expect(within(card()).queryByRole('progressbar')).not.toBeInTheDocument();
  });

  it('says "never" for a mapping that was never scanned', () => {
    renderCard();
    expect(within(card()).getByText('0 pending · 0 failed · Last scan never')).toBeInTheDocument();
  });

  it('spins the chip while syncing', () => {
    renderCard(mapping({ status: status({ state: 'scanning' }) }));
    const chip = within(card()).getByText('Syncing').closest('.chip');
    expect(chip?.querySelector('.chip-spinner')).not.toBeNull();
    expect(chip?.querySelector('.chip-dot')).toBeNull();
  });

  it('shows the failed files in a banner', () => {
    renderCard(mapping({ status: status({ failedFiles: 2 }) }));
    expect(within(card()).getByText('2 file(s) failed · อัปโหลดไม่สำเร็จ 2 ไฟล์')).toBeInTheDocument();
  });

  it('shows upload progress and reports the finished run', () => {
    const { show } = renderCard();
    show({ state: 'syncing', pendingFiles: 10 });
    show({ state: 'syncing', pendingFiles: 4 });
    expect(within(card()).getByText('Uploading 7 of 10 files…')).toBeInTheDocument();
    expect(within(card()).getByText('60%')).toBeInTheDocument();
    expect(within(card()).getByRole('progressbar')).toHaveAttribute('aria-valuenow', '60');
    show({ state: 'idle', pendingFiles: 0 });
    expect(within(card()).queryByRole('progressbar')).not.toBeInTheDocument();
    const toast = within(toastRegion()).getByRole('status');
    expect(toast).toHaveTextContent('Sync complete');
    expect(toast).toHaveTextContent('10 files uploaded to Contracts');
  });

  it('raises one "Upload failed" and no completion when failures rise as the run ends', () => {
    const { show } = renderCard(
      mapping({ status: status({ state: 'syncing', pendingFiles: 2, failedFiles: 1 }) }),
    );
    show({ state: 'idle', pendingFiles: 0, failedFiles: 3 });
    const all = within(toastRegion()).getAllByRole('status');
    expect(all).toHaveLength(1);
    expect(all[0]).toHaveTextContent('Upload failed');
    expect(all[0]).toHaveTextContent(
      '2 file(s) in Branch Docs could not be uploaded · อัปโหลดไม่สำเร็จ',
    );
  });

  it('raises nothing for the first status it shows', () => {
    renderCard(mapping({ status: status({ state: 'idle', failedFiles: 4 }) }));
    expect(within(toastRegion()).queryAllByRole('status')).toHaveLength(0);
  });

  it.each([
    [false, 'Pause', true],
    [true, 'Resume', false],
  ])('paused %s: "%s" sets paused to %s and reads the list again', async (paused, label, next) => {
    const call = deferred<undefined>();
    const setPaused = vi.spyOn(MappingService, 'SetPaused').mockReturnValue(call.promise);
    const { invalidate } = renderCard(mapping({ id: 7, paused }));
    const button = within(screen.getByRole('article')).getByRole('button', { name: label });
    fireEvent.click(button);
    expect(setPaused).toHaveBeenCalledWith(7, next);
    expect(button).toBeDisabled();
    await act(async () => call.resolve(undefined));
    expect(button).toBeEnabled();
    expect(invalidate).toHaveBeenCalledWith({ queryKey: ['mappings'] });
  });

  it('shows a failed action on the card and clears it after one that succeeds', async () => {
    const scan = vi
      .spyOn(MappingService, 'ScanNow')
      .mockRejectedValueOnce(new Error('not signed in'))
      .mockResolvedValueOnce(undefined);
    const { invalidate } = renderCard(mapping({ id: 3 }));
    fireEvent.click(within(card()).getByRole('button', { name: 'Scan now' }));
    expect(await within(card()).findByRole('alert')).toHaveTextContent('not signed in');
    expect(scan).toHaveBeenCalledWith(3);
    fireEvent.click(within(card()).getByRole('button', { name: 'Scan now' }));
    await waitFor(() => expect(within(card()).queryByRole('alert')).not.toBeInTheDocument());
    // Scanning changes nothing in the list.
    expect(invalidate).not.toHaveBeenCalled();
  });

  it('disables "Scan now" while its call runs', async () => {
    const call = deferred<undefined>();
    vi.spyOn(MappingService, 'ScanNow').mockReturnValue(call.promise);
    renderCard();
    const button = within(card()).getByRole('button', { name: 'Scan now' });
    fireEvent.click(button);
    expect(button).toBeDisabled();
    expect(within(card()).getByRole('button', { name: 'Pause' })).toBeEnabled();
    await act(async () => call.resolve(undefined));
    expect(button).toBeEnabled();
  });

  describe('delete', () => {
    const confirmDialog = () =>
      screen.getByRole('dialog', { name: 'Delete mapping “Branch Docs”?' });

    it('asks first, and Cancel deletes nothing', () => {
      const del = vi.spyOn(MappingService, 'DeleteMapping');
      renderCard();
      fireEvent.click(within(card()).getByRole('button', { name: 'Delete' }));
      expect(confirmDialog()).toHaveTextContent(
        'Syncing stops immediately. Files already uploaded stay on the server. ไฟล์ที่อัปโหลดแล้วจะไม่ถูกลบ',
      );
      fireEvent.click(within(confirmDialog()).getByRole('button', { name: 'Cancel' }));
      expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
      expect(del).not.toHaveBeenCalled();
    });

    it('a failed delete leaves the dialog open and shows the message on the card', async () => {
      const call = deferred<undefined>();
      vi.spyOn(MappingService, 'DeleteMapping').mockReturnValue(call.promise);
      const { invalidate } = renderCard(mapping({ id: 4 }));
      fireEvent.click(within(card()).getByRole('button', { name: 'Delete' }));
      const confirm = within(confirmDialog()).getByRole('button', { name: 'Delete' });
      fireEvent.click(confirm);
      expect(confirm).toBeDisabled();
      await act(async () => call.reject(new Error('server said no')));
      expect(confirmDialog()).toBeInTheDocument();
      expect(confirm).toBeEnabled();
      expect(within(card()).getByRole('alert')).toHaveTextContent('server said no');
      expect(invalidate).not.toHaveBeenCalled();
    });

    it('the message of a failed delete goes once a later scan finds the server working', async () => {
      vi.spyOn(MappingService, 'DeleteMapping').mockRejectedValue(new Error('server unreachable'));
      const m = mapping({ id: 4 });
      const { show } = renderCard(m);
      fireEvent.click(within(card()).getByRole('button', { name: 'Delete' }));
      fireEvent.click(within(confirmDialog()).getByRole('button', { name: 'Delete' }));
      expect(await within(card()).findByRole('alert')).toHaveTextContent('server unreachable');
      fireEvent.click(within(confirmDialog()).getByRole('button', { name: 'Cancel' }));
      const later = new Date(NOW + 60_000).toISOString();
      const before = new Date(NOW - 60_000).toISOString();
      // Not yet: still offline, or a scan from before the failure.
      for (const s of [
        { state: 'offline', lastScanAt: later, detail: 'connection refused' },
        { state: 'idle', lastScanAt: before },
      ]) {
        show(s);
        expect(
          within(card()).getByText('server unreachable', { selector: '.card-error' }),
        ).toBeInTheDocument();
      }
      show({ state: 'idle', lastScanAt: later });
      expect(
        within(card()).queryByText('server unreachable', { selector: '.card-error' }),
      ).not.toBeInTheDocument();
    });

    it('a delete that succeeds closes the dialog and reads the list again', async () => {
      const del = vi.spyOn(MappingService, 'DeleteMapping').mockResolvedValue(undefined);
      const { invalidate } = renderCard(mapping({ id: 4 }));
      fireEvent.click(within(card()).getByRole('button', { name: 'Delete' }));
      fireEvent.click(within(confirmDialog()).getByRole('button', { name: 'Delete' }));
      await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
      expect(del).toHaveBeenCalledWith(4);
      expect(invalidate).toHaveBeenCalledWith({ queryKey: ['mappings'] });
    });
  });
});
