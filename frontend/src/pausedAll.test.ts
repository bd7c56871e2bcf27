import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { QueryClient } from '@tanstack/react-query';
import { AuthService, SyncService } from './bridge';
import { resetAgentLink, wireAppEvents } from './appEvents';
import { refreshPausedAll, resetPausedAll, usePausedAll } from './pausedAll';
import { resetAppStore } from './store';
import { fakeEventStreams, latest } from './test/fakeEventStream';

describe('the pause of every mapping as the page knows it', () => {
  let stop: () => void = () => undefined;
  beforeEach(() => {
    resetAppStore();
    resetAgentLink();
    resetPausedAll();
    vi.useFakeTimers();
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  async function wireOpen() {
    const streams = fakeEventStreams();
    stop = wireAppEvents(new QueryClient(), streams.fetchEvents);
    const es = () => latest(streams.made);
    await es().open();
    return es;
  }

  it('follows each change the agent announces, from the tray or the window', async () => {
    const es = await wireOpen();
    await es().emit('sync:paused-all-changed', { pausedAll: true });
    expect(usePausedAll.getState().paused).toBe(true);
    await es().emit('sync:paused-all-changed', { pausedAll: false });
    expect(usePausedAll.getState().paused).toBe(false);
  });

  it('reads the setting again after a lost stream, as a change may have been missed', async () => {
    vi.spyOn(AuthService, 'GetAuthState').mockRejectedValue(new Error('down'));
    const get = vi.spyOn(SyncService, 'GetPausedAll').mockResolvedValue(true);
    const es = await wireOpen();
    expect(get).not.toHaveBeenCalled();
    es().fail();
    await vi.advanceTimersByTimeAsync(500);
    await es().open();
    expect(get).toHaveBeenCalledTimes(1);
    await vi.waitFor(() => expect(usePausedAll.getState().paused).toBe(true));
  });

  it('keeps what it has when the agent cannot be asked', async () => {
    usePausedAll.setState({ paused: true });
    vi.spyOn(SyncService, 'GetPausedAll').mockRejectedValue(new Error('down'));
    await refreshPausedAll();
    expect(usePausedAll.getState().paused).toBe(true);
  });
});
