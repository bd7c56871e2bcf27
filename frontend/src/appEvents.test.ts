import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { QueryClient } from '@tanstack/react-query';
import { AuthService } from './bridge';
import { wireAppEvents } from './appEvents';
import { resetAppStore, useAppStore } from './store';
import { fakeEventStreams, latest } from './test/fakeEventStream';
import { status } from './test/fixtures';

const LOGGED_IN = { state: 'logged_in', serverUrl: 'https://docs.example.com', detail: '' };
const REQUIRED = { state: 'auth_required', serverUrl: 'https://docs.example.com', detail: 'x' };

describe('wireAppEvents', () => {
  let stop: () => void = () => undefined;
  beforeEach(() => {
    resetAppStore();
    vi.useFakeTimers();
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  function wire() {
    const queryClient = new QueryClient();
    const invalidate = vi.spyOn(queryClient, 'invalidateQueries');
    const streams = fakeEventStreams();
    stop = wireAppEvents(queryClient, streams.fetchEvents);
    return { invalidate, es: () => latest(streams.made) };
  }

  // Connects and returns the stream, open.
  async function wireOpen() {
    const wired = wire();
    await wired.es().open();
    return wired;
  }

  it('stores each auth event', async () => {
    const { es } = await wireOpen();
    await es().emit('auth:changed', LOGGED_IN);
    expect(useAppStore.getState().auth).toEqual(LOGGED_IN);
  });

  it('stores each status under its mapping, replacing the one before', async () => {
    const { es } = await wireOpen();
    await es().emit('mapping:status-changed', status({ mappingId: 3, pendingFiles: 5 }));
    await es().emit('mapping:status-changed', status({ mappingId: 4 }));
    await es().emit('mapping:status-changed', status({ mappingId: 3, pendingFiles: 1 }));
    const { statuses } = useAppStore.getState();
    expect(Object.keys(statuses).sort()).toEqual(['3', '4']);
    expect(statuses[3]?.pendingFiles).toBe(1);
  });

  it('reads the auth state after a status while the sign-in must be renewed', async () => {
    const get = vi.spyOn(AuthService, 'GetAuthState').mockResolvedValue(LOGGED_IN);
    const { es } = await wireOpen();
    await es().emit('mapping:status-changed', status());
    expect(get).not.toHaveBeenCalled();

    useAppStore.getState().setAuth(REQUIRED);
    await es().emit('mapping:status-changed', status({ state: 'syncing', pendingFiles: 1 }));
    expect(get).toHaveBeenCalledTimes(1);
    await vi.waitFor(() => expect(useAppStore.getState().auth).toEqual(LOGGED_IN));
  });

  it('after a lost stream reconnects, reads the auth state and the mapping list again', async () => {
    const get = vi.spyOn(AuthService, 'GetAuthState').mockResolvedValue(REQUIRED);
    const { es, invalidate } = await wireOpen();
    expect(get).not.toHaveBeenCalled();
    expect(invalidate).not.toHaveBeenCalled();

    es().fail();
    await vi.advanceTimersByTimeAsync(500);
    await es().open();
    expect(get).toHaveBeenCalledTimes(1);
    expect(invalidate).toHaveBeenCalledWith({ queryKey: ['mappings'] });
    await vi.waitFor(() => expect(useAppStore.getState().auth).toEqual(REQUIRED));
  });

  it('keeps the stored state when that read fails', async () => {
    const get = vi.spyOn(AuthService, 'GetAuthState').mockRejectedValue(new Error('down'));
    useAppStore.getState().setAuth(LOGGED_IN);
    const { es } = wire();
    es().fail();
    await vi.advanceTimersByTimeAsync(500);
    await es().open();
    expect(get).toHaveBeenCalledTimes(1);
    await expect(get.mock.results[0]?.value).rejects.toThrow('down');
    // Let the handler of that rejection run.
    await new Promise<void>((resolve) => queueMicrotask(resolve));
    expect(useAppStore.getState().auth).toEqual(LOGGED_IN);
  });
});
