import { describe, expect, it } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { fakeEventStreams, latest } from '../test/fakeEventStream';
import { UpdatingScreen } from './UpdatingScreen';

describe('UpdatingScreen', () => {
  it('starts with an empty bar and no version', () => {
    const { fetchEvents } = fakeEventStreams();
    render(<UpdatingScreen fetchEvents={fetchEvents} />);
    expect(screen.getByRole('heading', { name: 'Updating Tarvel Sync Agent' })).toBeInTheDocument();
    expect(screen.getByRole('progressbar')).toHaveAttribute('aria-valuenow', '0');
    expect(screen.queryByText(/^Version/)).not.toBeInTheDocument();
    expect(screen.getByText('This only takes a moment.')).toBeInTheDocument();
  });

  it('shows each progress event whole and nothing else', async () => {
    const { fetchEvents, made } = fakeEventStreams();
    render(<UpdatingScreen fetchEvents={fetchEvents} />);
    expect(made).toHaveLength(1);
    await act(() => latest(made).open());
    await act(() =>
      latest(made).emit('update:progress', { version: '1.5.0', percent: 42, failed: false }),
    );
    expect(screen.getByText('Version 1.5.0')).toBeInTheDocument();
    expect(screen.getByRole('progressbar')).toHaveAttribute('aria-valuenow', '42');
    // Events of the main window carry nothing for this one.
    await act(() =>
      latest(made).emit('auth:changed', { version: '9.9.9', percent: 99, failed: true }),
    );
    expect(screen.getByRole('progressbar')).toHaveAttribute('aria-valuenow', '42');
    await act(() =>
      latest(made).emit('update:progress', { version: '', percent: 42, failed: true }),
    );
    expect(screen.getByRole('heading', { name: 'Update failed' })).toBeInTheDocument();
    // The record is replaced as a whole: an empty version hides the line.
    expect(screen.queryByText(/^Version/)).not.toBeInTheDocument();
  });

  it('closes its stream when it goes away', () => {
    const { fetchEvents, made } = fakeEventStreams();
    const { unmount } = render(<UpdatingScreen fetchEvents={fetchEvents} />);
    unmount();
    expect(latest(made).aborted).toBe(true);
  });
});
