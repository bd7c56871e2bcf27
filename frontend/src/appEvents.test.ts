import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { QueryClient } from '@tanstack/react-query';
import { AuthService } from './bridge';
import { resetAgentLink, useAgentLink, wireAppEvents } from './appEvents';
import { resetAppStore, useAppStore } from './store';
import { fakeEventStreams, latest } from './test/fakeEventStream';
import { status } from './test/fixtures';

const LOGGED_IN = { state: 'logged_in', serverUrl: 'https://docs.example.com', detail: '' };
const REQUIRED = { state: 'auth_required', serverUrl: 'https://docs.example.com', detail: 'x' };

describe('wireAppEvents', () => {
  let stop: () => void = () => undefined;
  beforeEach(() => {
    resetAppStore();
    resetAgentLink();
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

  describe('the agent going away', () => {
    beforeEach(() => {
      vi.spyOn(AuthService, 'GetAuthState').mockResolvedValue(LOGGED_IN);
    });
    const link = () => useAgentLink.getState();

    it('is noticed at the first attempt to reopen the stream that nothing answers, and undone when it opens', async () => {
      const { es } = await wireOpen();
      const first = es();
      first.end();
      await vi.advanceTimersByTimeAsync(0);
      // A stream that ended is no sign yet: the agent may reopen it at once.
      expect(link().reachable).toBe(true);
      await vi.advanceTimersByTimeAsync(500);
      expect(es()).not.toBe(first);
      es().fail();
      await vi.advanceTimersByTimeAsync(0);
      expect(link()).toEqual({ reachable: false, refusedWith: null });

      // Tries again by itself and recovers once the agent answers.
      const failed = es();
      await vi.advanceTimersByTimeAsync(1000);
      expect(es()).not.toBe(failed);
      await es().open();
      expect(link()).toEqual({ reachable: true, refusedWith: null });
    });

    it('tells an agent that refuses the page apart from none', async () => {
      const { es } = wire();
      await es().open(401, 'text/plain');
      await vi.advanceTimersByTimeAsync(0);
      expect(link()).toEqual({ reachable: false, refusedWith: 401 });
    });

    it('leaves the agent reachable while the stream stays open', async () => {
      const { es } = await wireOpen();
      await es().emit('auth:changed', LOGGED_IN);
      await vi.advanceTimersByTimeAsync(30_000);
      expect(link().reachable).toBe(true);
    });
  });
});
