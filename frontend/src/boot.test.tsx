import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, screen } from '@testing-library/react';
import type { Root } from 'react-dom/client';
import { AuthService, MappingService, SystemService } from './bridge';
import { startPage } from './boot';
import { resetAppStore, useAppStore } from './store';
import { fakeEventStreams, latest } from './test/fakeEventStream';
import { status } from './test/fixtures';

describe('startPage', () => {
  let root: Root | null = null;
  let container: HTMLElement;
  beforeEach(() => {
    resetAppStore();
    container = document.createElement('div');
    document.body.appendChild(container);
  });
  afterEach(() => {
    act(() => root?.unmount());
    container.remove();
    window.history.replaceState(null, '', '/');
  });

  it('at #/updating shows the update screen and reads nothing', async () => {
    const getAuth = vi.spyOn(AuthService, 'GetAuthState');
    const { fetchEvents, made } = fakeEventStreams();
    window.history.replaceState(null, '', '/#/updating');
    act(() => {
      root = startPage(container, '#/updating', fetchEvents);
    });
    expect(
      await screen.findByRole('heading', { name: 'Updating Tarvel Sync Agent' }),
    ).toBeInTheDocument();
    // Strict mode mounts twice in development: one stream stays open.
    const open = made.filter((es) => !es.aborted);
    expect(open).toHaveLength(1);
    await act(() => open[0]?.open());
    await act(() =>
      open[0]?.emit('auth:changed', { state: 'logged_in', serverUrl: '', detail: '' }),
    );
    await act(() =>
      open[0]?.emit('update:progress', { version: '2.0.0', percent: 5, failed: false }),
    );
    expect(screen.getByText('Version 2.0.0')).toBeInTheDocument();
    expect(useAppStore.getState().auth.state).toBe('logged_out');
    expect(getAuth).not.toHaveBeenCalled();
    expect(screen.queryByText('Loading…')).not.toBeInTheDocument();
    expect(window.location.hash).toBe('#/updating');
  });

  it('elsewhere wires the store to the auth and status events and reads the auth state', async () => {
    vi.spyOn(AuthService, 'GetAuthState').mockResolvedValue({
      state: 'logged_in',
      serverUrl: 'https://docs.example.com',
      detail: '',
    });
    vi.spyOn(SystemService, 'GetAppInfo').mockResolvedValue({
      version: '1',
      serverUrl: '',
      deviceId: 'd',
      platform: 'linux',
    });
    vi.spyOn(SystemService, 'GetIdentity').mockResolvedValue({ fullName: '', email: '' });
    vi.spyOn(MappingService, 'ListMappings').mockResolvedValue([]);
    const { fetchEvents, made } = fakeEventStreams();
    window.history.replaceState(null, '', '/#/dashboard');
    act(() => {
      root = startPage(container, '#/dashboard', fetchEvents);
    });
    expect(await screen.findByRole('heading', { name: 'Sync mappings' })).toBeInTheDocument();
    expect(made).toHaveLength(1);
    await act(() => latest(made).open());
    await act(() =>
      latest(made).emit('mapping:status-changed', status({ mappingId: 8, state: 'syncing' })),
    );
    expect(useAppStore.getState().statuses[8]?.state).toBe('syncing');
    await act(() =>
      latest(made).emit('auth:changed', { state: 'logged_out', serverUrl: '', detail: '' }),
    );
    expect(useAppStore.getState().auth.state).toBe('logged_out');
    expect(await screen.findByRole('button', { name: 'Sign in with browser' })).toBeInTheDocument();
  });
});
