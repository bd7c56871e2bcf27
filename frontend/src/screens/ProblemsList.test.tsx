import { describe, expect, it, vi } from 'vitest';
import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { MappingService } from '../bridge';
import { clock } from '../clock';
import { mapping, status } from '../test/fixtures';
import { renderWithProviders } from '../test/render';
import type { Problem } from '../types';
import { MappingCard } from './MappingCard';
import { ProblemsList } from './ProblemsList';

const NOW = Date.parse('2024-05-10T12:00:00Z');

function problem(p: Partial<Problem>): Problem {
  return {
    fileId: 1,
    path: 'a.txt',
    state: 'failed',
    reason: '',
    code: '',
    at: null,
    attempts: 0,
    nextRetryAt: null,
    ...p,
  };
}

const refused = problem({
  fileId: 4,
  path: 'Scans/ใบเสร็จ 01.exe',
  reason: 'upload: HTTP 415: files ending in .exe are not accepted',
  code: 'ERR_FILE_TYPE_NOT_SUPPORTED',
  at: '2024-05-10T11:50:00Z',
});
const waiting = problem({
  fileId: 9,
  path: 'notes.txt',
  state: 'retry_wait',
  reason: 'upload: HTTP 503',
  at: '2024-05-10T11:59:30Z',
  attempts: 2,
  nextRetryAt: '2024-05-10T12:00:45Z',
});

function renderList(onClose = vi.fn()) {
  vi.spyOn(clock, 'now').mockReturnValue(NOW);
  renderWithProviders(
    <ProblemsList mappingId={3} mappingName="Invoices" refreshKey="0/1" onClose={onClose} />,
  );
  return { onClose };
}

const list = () => screen.getByRole('list', { name: 'Files not uploaded' });

describe('ProblemsList', () => {
  it('lists each file with its reason and what happens next', async () => {
    const listed = vi.spyOn(MappingService, 'ListProblems').mockResolvedValue([refused, waiting]);
    renderList();
    const items = await waitFor(() => within(list()).getAllByRole('listitem'));
    expect(listed).toHaveBeenCalledWith(3);
    const rows: [string, string, string][] = [
      [
        'Scans/ใบเสร็จ 01.exe',
        'upload: HTTP 415: files ending in .exe are not accepted',
        'Not uploaded · 10 min ago',
      ],
      ['notes.txt', 'upload: HTTP 503', 'Retrying in 45 s · 2 attempts · just now'],
    ];
    expect(items).toHaveLength(rows.length);
    items.forEach((element, i) => {
      const [path, reason, when] = rows[i] ?? ['', '', ''];
      const item = within(element);
      expect(item.getByText(path)).toHaveAttribute('title', path);
      expect(item.getByText(reason)).toBeInTheDocument();
      expect(item.getByText(when)).toBeInTheDocument();
    });
  });

  it.each([
    [problem({ reason: '' }), 'No reason was recorded.', 'Not uploaded'],
    [
      problem({ state: 'retry_wait', attempts: 1, nextRetryAt: '2024-05-10T11:00:00Z' }),
      'No reason was recorded.',
      'Retrying soon · 1 attempt',
    ],
    [
      problem({ state: 'retry_wait', attempts: 5, nextRetryAt: '2024-05-10T12:10:00Z' }),
      'No reason was recorded.',
      'Retrying in 10 min · 5 attempts',
    ],
  ])('says what it knows of %#', async (p, reason, when) => {
    vi.spyOn(MappingService, 'ListProblems').mockResolvedValue([p]);
    renderList();
    const item = await waitFor(() => within(list()).getByRole('listitem'));
    expect(within(item).getByText(reason)).toBeInTheDocument();
    expect(within(item).getByText(when)).toBeInTheDocument();
  });

  it('retries one file, then reads the list again', async () => {
    const listed = vi
      .spyOn(MappingService, 'ListProblems')
      .mockResolvedValueOnce([refused, waiting])
      .mockResolvedValue([waiting]);
    const retried = vi.spyOn(MappingService, 'RetryFile').mockResolvedValue(undefined);
    renderList();
    fireEvent.click(await screen.findByRole('button', { name: 'Retry Scans/ใบเสร็จ 01.exe' }));
    await waitFor(() => expect(within(list()).getAllByRole('listitem')).toHaveLength(1));
    expect(retried).toHaveBeenCalledWith(3, 4);
    expect(listed).toHaveBeenCalledTimes(2);
    expect(screen.queryByText('Scans/ใบเสร็จ 01.exe')).not.toBeInTheDocument();
  });

  it('retries all, and says so when nothing is left', async () => {
    vi.spyOn(MappingService, 'ListProblems')
      .mockResolvedValueOnce([refused, waiting])
      .mockResolvedValue([]);
    const all = vi.spyOn(MappingService, 'RetryAll').mockResolvedValue(undefined);
    renderList();
    await screen.findByText('notes.txt');
    fireEvent.click(screen.getByRole('button', { name: 'Retry all' }));
    expect(
      await screen.findByText('Every file has been uploaded or is on its way.'),
    ).toBeInTheDocument();
    expect(all).toHaveBeenCalledWith(3);
    expect(screen.getByRole('button', { name: 'Retry all' })).toBeDisabled();
  });

  it('shows a failed call and keeps the list', async () => {
    vi.spyOn(MappingService, 'ListProblems').mockResolvedValue([refused]);
    vi.spyOn(MappingService, 'RetryFile').mockRejectedValue(new Error('database is locked'));
    renderList();
    fireEvent.click(await screen.findByRole('button', { name: 'Retry Scans/ใบเสร็จ 01.exe' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('database is locked');
    expect(screen.getByText('Scans/ใบเสร็จ 01.exe')).toBeInTheDocument();
  });

  it('closes', async () => {
    vi.spyOn(MappingService, 'ListProblems').mockResolvedValue([]);
    const { onClose } = renderList();
    fireEvent.click(await screen.findByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalled();
  });
});

describe('MappingCard problems', () => {
  it('opens the list from a card with failed files only', async () => {
    vi.spyOn(clock, 'now').mockReturnValue(NOW);
    const listed = vi.spyOn(MappingService, 'ListProblems').mockResolvedValue([refused]);
    const m = mapping({ id: 3, status: status({ mappingId: 3, failedFiles: 0 }) });
    const view = renderWithProviders(<MappingCard mapping={m} status={m.status} />);
    expect(screen.queryByRole('button', { name: 'Show files' })).not.toBeInTheDocument();

    view.rerenderUi(<MappingCard mapping={m} status={status({ mappingId: 3, failedFiles: 1 })} />);
    fireEvent.click(screen.getByRole('button', { name: 'Show files' }));
    const dialog = await screen.findByRole('dialog');
    expect(await within(dialog).findByText(refused.reason)).toBeInTheDocument();
    expect(listed).toHaveBeenCalledWith(3);
  });
});
