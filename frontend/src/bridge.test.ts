import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { call, MappingService, openEventStream } from './bridge';
import { fakeEventSources, latest } from './test/fakeEventSource';

function answer(status: number, body: string) {
  return vi.fn(async () => new Response(body, { status }));
}

describe('call', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it('posts the arguments as a JSON array with the request header', async () => {
    const fetchMock = answer(200, JSON.stringify({ result: 7 }));
    vi.stubGlobal('fetch', fetchMock);
    await expect(MappingService.CreateMapping('Docs', '/srv/docs', 40, 'Contracts')).resolves.toBe(
      7,
    );
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/api/call/MappingService/CreateMapping');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({
      'Content-Type': 'application/json',
      'X-Tarvel-Request': '1',
    });
    expect(JSON.parse(String(init.body))).toEqual(['Docs', '/srv/docs', 40, 'Contracts']);
  });

  it('sends null for the top level of the folder tree', async () => {
    const fetchMock = answer(200, JSON.stringify({ result: { items: [], has_more: false } }));
    vi.stubGlobal('fetch', fetchMock);
    await MappingService.ListRemoteFolders(null, 1);
    const init = (fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1];
    expect(init.body).toBe('[null,1]');
  });

  it('sends an empty array for a method without arguments', async () => {
    const fetchMock = answer(200, JSON.stringify({ result: null }));
    vi.stubGlobal('fetch', fetchMock);
    await expect(call('AuthService', 'Logout')).resolves.toBeNull();
    const init = (fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1];
    expect(init.body).toBe('[]');
  });

  it('rejects with the service message exactly on 422', async () => {
    vi.stubGlobal(
      'fetch',
      answer(422, JSON.stringify({ error: 'source overlaps mapping “Docs”: /srv/docs' })),
    );
    await expect(MappingService.ValidateSource('/srv/docs/a')).rejects.toThrow(
      new Error('source overlaps mapping “Docs”: /srv/docs'),
    );
  });

  it.each([
    [500, 'boom', 'The agent answered with HTTP 500: boom'],
    [413, '', 'The agent answered with HTTP 413.'],
    [403, JSON.stringify({ error: 'forbidden' }), 'The agent answered with HTTP 403.'],
    [
      401,
      'no session',
      'The agent no longer knows this window (HTTP 401). Open it again from the agent.',
    ],
    [200, 'not json', 'The agent sent an unreadable answer to AuthService.GetAuthState.'],
    [
      200,
      JSON.stringify({ nothing: 1 }),
      'The agent sent an unreadable answer to AuthService.GetAuthState.',
    ],
  ])('HTTP %d %s → "%s"', async (status, body, message) => {
    vi.stubGlobal('fetch', answer(status, body));
    await expect(call('AuthService', 'GetAuthState')).rejects.toThrow(new Error(message));
  });

  it('describes a connection that failed', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => {
        throw new TypeError('Failed to fetch');
      }),
    );
    await expect(call('AuthService', 'GetAuthState')).rejects.toThrow(
      new Error('Could not reach the agent: Failed to fetch'),
    );
  });
});

describe('openEventStream', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('delivers the named events it listens to, parsed', () => {
    const { factory, made } = fakeEventSources();
    const onEvent = vi.fn();
    openEventStream({ names: ['auth:changed'], onEvent, createEventSource: factory });
    const es = latest(made);
    expect(es.url).toBe('/api/events');
    expect(es.listenedTo()).toEqual(['auth:changed']);
    es.emit('auth:changed', { state: 'logged_in', serverUrl: 'https://a', detail: '' });
    es.emitRaw('auth:changed', '{not json');
    expect(onEvent).toHaveBeenCalledTimes(1);
    expect(onEvent).toHaveBeenCalledWith({
      name: 'auth:changed',
      payload: { state: 'logged_in', serverUrl: 'https://a', detail: '' },
    });
  });

  it('reconnects after 0.5 s doubling to 10 s, and from 0.5 s again once open', () => {
    const { factory, made } = fakeEventSources();
    openEventStream({ names: ['auth:changed'], onEvent: vi.fn(), createEventSource: factory });
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      const before = made.length;
      latest(made).fail();
      expect(latest(made).closed).toBe(true);
      let waited = 0;
      while (made.length === before) {
        vi.advanceTimersByTime(100);
        waited += 100;
        expect(waited).toBeLessThanOrEqual(10_000);
      }
      waits.push(waited);
    }
    expect(waits).toEqual([500, 1000, 2000, 4000, 8000, 10_000, 10_000]);

    latest(made).open();
    const before = made.length;
    latest(made).fail();
    vi.advanceTimersByTime(499);
    expect(made.length).toBe(before);
    vi.advanceTimersByTime(1);
    expect(made.length).toBe(before + 1);
  });

  it('reports a reconnect only when a lost stream opens again', () => {
    const { factory, made } = fakeEventSources();
    const onReconnect = vi.fn();
    openEventStream({
      names: ['auth:changed'],
      onEvent: vi.fn(),
      onReconnect,
      createEventSource: factory,
    });
    latest(made).open();
    expect(onReconnect).not.toHaveBeenCalled();
    latest(made).fail();
    vi.advanceTimersByTime(500);
    latest(made).open();
    expect(onReconnect).toHaveBeenCalledTimes(1);
  });

  it('ignores events from a source it has replaced', () => {
    const { factory, made } = fakeEventSources();
    const onEvent = vi.fn();
    openEventStream({ names: ['auth:changed'], onEvent, createEventSource: factory });
    const old = latest(made);
    old.fail();
    vi.advanceTimersByTime(500);
    old.emit('auth:changed', { state: 'logged_out', serverUrl: '', detail: '' });
    expect(onEvent).not.toHaveBeenCalled();
  });

  it('stops for good when closed, also during a reconnect wait', () => {
    const { factory, made } = fakeEventSources();
    const close = openEventStream({
      names: ['auth:changed'],
      onEvent: vi.fn(),
      createEventSource: factory,
    });
    latest(made).fail();
    close();
    vi.advanceTimersByTime(60_000);
    expect(made).toHaveLength(1);

    const second = fakeEventSources();
    const closeOpen = openEventStream({
      names: ['auth:changed'],
      onEvent: vi.fn(),
      createEventSource: second.factory,
    });
    closeOpen();
    expect(latest(second.made).closed).toBe(true);
  });
});
