import { describe, expect, it } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { fakeEventSources, latest } from '../test/fakeEventSource';
import { UpdatingScreen } from './UpdatingScreen';

describe('UpdatingScreen', () => {
  it('starts with an empty bar and no version', () => {
    const { factory } = fakeEventSources();
    render(<UpdatingScreen createEventSource={factory} />);
    expect(screen.getByRole('heading', { name: 'Updating Tarvel Sync Agent' })).toBeInTheDocument();
    expect(screen.getByRole('progressbar')).toHaveAttribute('aria-valuenow', '0');
    expect(screen.queryByText(/^Version/)).not.toBeInTheDocument();
    expect(screen.getByText('This only takes a moment.')).toBeInTheDocument();
  });

  it('listens to the update progress and nothing else', () => {
    const { factory, made } = fakeEventSources();
    render(<UpdatingScreen createEventSource={factory} />);
    expect(made).toHaveLength(1);
    expect(latest(made).listenedTo()).toEqual(['update:progress']);
  });

  it('shows each progress event whole', () => {
    const { factory, made } = fakeEventSources();
    render(<UpdatingScreen createEventSource={factory} />);
    act(() =>
      latest(made).emit('update:progress', { version: '1.5.0', percent: 42, failed: false }),
    );
    expect(screen.getByText('Version 1.5.0')).toBeInTheDocument();
    expect(screen.getByRole('progressbar')).toHaveAttribute('aria-valuenow', '42');
    act(() => latest(made).emit('update:progress', { version: '', percent: 42, failed: true }));
    expect(screen.getByRole('heading', { name: 'Update failed' })).toBeInTheDocument();
    // The record is replaced as a whole: an empty version hides the line.
    expect(screen.queryByText(/^Version/)).not.toBeInTheDocument();
  });

  it('closes its stream when it goes away', () => {
    const { factory, made } = fakeEventSources();
    const { unmount } = render(<UpdatingScreen createEventSource={factory} />);
    unmount();
    expect(latest(made).closed).toBe(true);
  });
});
