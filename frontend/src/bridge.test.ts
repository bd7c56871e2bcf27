import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  adoptLaunchSession,
  call,
  EventStreamParser,
  MappingService,
  openEventStream,
  type ServerSentEvent,
} from './bridge';
import { fakeEventStreams, latest } from './test/fakeEventStream';

const SECRET = 'c2VjcmV0LW9mLXRoaXMtdGFi';

// The launch page as the agent serves it: the session in a meta element.
function launchPage(address: string, secret: string) {
  window.history.replaceState(null, '', address);
  const meta = document.createElement('meta');
  meta.name = 'tarvel-session';
  meta.content = secret;
  document.head.prepend(meta);
}

describe('adoptLaunchSession', () => {
  afterEach(() => {
    sessionStorage.clear();
    document.head.querySelectorAll('meta[name="tarvel-session"]').forEach((m) => m.remove());
    window.history.replaceState(null, '', '/');
  });

  it.each([
    ['/?token=abc', '/'],
    ['/?token=abc#/updating', '/#/updating'],
    ['/?token=abc&lang=th#/dashboard', '/?lang=th#/dashboard'],
  ])('at %s keeps the secret, drops the element and leaves %s', (address, left) => {
    launchPage(address, SECRET);
    const entries = window.history.length;
    adoptLaunchSession();
    expect(sessionStorage.getItem('tarvel-session')).toBe(SECRET);
    expect(document.querySelector('meta[name="tarvel-session"]')).toBeNull();
    expect(`${window.location.pathname}${window.location.search}${window.location.hash}`).toBe(
      left,
    );
    // The token's address is replaced, not left behind in the history.
    expect(window.history.length).toBe(entries);
  });

  it('keeps the secret of the tab when the page was reloaded without one', () => {
    sessionStorage.setItem('tarvel-session', SECRET);
    window.history.replaceState(null, '', '/#/dashboard');
    adoptLaunchSession();
    expect(sessionStorage.getItem('tarvel-session')).toBe(SECRET);
    expect(window.location.hash).toBe('#/dashboard');
  });

  it('takes the secret of a new launch page over the one stored before', () => {
    sessionStorage.setItem('tarvel-session', 'from-the-agent-before');
    launchPage('/?token=abc', SECRET);
    adoptLaunchSession();
    expect(sessionStorage.getItem('tarvel-session')).toBe(SECRET);
  });
});

function answer(status: number, body: string) {
  return vi.fn(async () => new Response(body, { status }));
}

describe('call', () => {
  beforeEach(() => {
    sessionStorage.setItem('tarvel-session', SECRET);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    sessionStorage.clear();
  });

  it('posts the arguments as a JSON array with the request and session headers', async () => {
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
      'X-Tarvel-Session': SECRET,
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

  it('in a tab without a session asks anyway and shows the refusal', async () => {
    sessionStorage.clear();
    const fetchMock = answer(401, JSON.stringify({ error: 'no session' }));
    vi.stubGlobal('fetch', fetchMock);
    await expect(call('SystemService', 'GetIdentity')).rejects.toThrow(
      new Error('The agent no longer knows this window (HTTP 401). Open it again from the agent.'),
    );
    const init = (fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1];
    expect(init.headers).not.toHaveProperty('X-Tarvel-Session');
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

describe('EventStreamParser', () => {
  const AUTH = 'event: auth:changed\ndata: {"state":"logged_in"}\n\n';
  it.each<[string, string[], ServerSentEvent[]]>([
    ['one event', [AUTH], [{ type: 'auth:changed', data: '{"state":"logged_in"}' }]],
    [
      'CRLF and CR line ends',
      ['event: a\r\ndata: 1\r\n\r\nevent: b\rdata: 2\r\r'],
      [
        { type: 'a', data: '1' },
        { type: 'b', data: '2' },
      ],
    ],
    [
      'pieces that split a line, a field and a CRLF',
      ['ev', 'ent: a\r', '\ndata', ': 1\r', '\n', '\r', '\n'],
      [{ type: 'a', data: '1' }],
    ],
    [
      'a CR at a piece end that is a line end by itself',
      ['data: 1\r', 'data: 2\n\n'],
      [{ type: 'message', data: '1\n2' }],
    ],
    [
      'several data lines',
      ['data: a\ndata:\ndata:  b\n\n'],
      [{ type: 'message', data: 'a\n\n b' }],
    ],
    [
      'comments and unknown fields between and inside events',
      [': connected\n\nid: 4\nevent: a\n: keep-alive\nretry: 10\ndata: x\nbogus\n\n'],
      [{ type: 'a', data: 'x' }],
    ],
    ['a colon in the value', ['data: {"a":"b:c"}\n\n'], [{ type: 'message', data: '{"a":"b:c"}' }]],
    ['a field without a colon', ['data\n\n'], [{ type: 'message', data: '' }]],
    ['an event without data', ['event: a\n\ndata: 1\n\n'], [{ type: 'message', data: '1' }]],
    ['an event not yet ended', ['event: a\ndata: 1\n'], []],
  ])('%s', (_, pieces, events) => {
    const parser = new EventStreamParser();
    expect(pieces.flatMap((piece) => parser.push(piece))).toEqual(events);
  });
});

describe('openEventStream', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    sessionStorage.setItem('tarvel-session', SECRET);
  });
  afterEach(() => {
    vi.useRealTimers();
    sessionStorage.clear();
  });

  // Lets what the page does with settled promises run (fetch, reads).
  const settle = () => vi.advanceTimersByTimeAsync(0);

  it('asks with the session header and delivers the named events it wants, parsed', async () => {
    const { fetchEvents, made } = fakeEventStreams();
    const onEvent = vi.fn();
    openEventStream({ names: ['auth:changed'], onEvent, fetchEvents });
    const stream = latest(made);
    expect(stream.url).toBe('/api/events');
    expect(stream.header('X-Tarvel-Session')).toBe(SECRET);
    expect(stream.header('Accept')).toBe('text/event-stream');
    await stream.open();
    await stream.send(': connected\n\n');
    await stream.emit('mapping:status-changed', { mappingId: 1 });
    await stream.emit('auth:changed', { state: 'logged_in', serverUrl: 'https://a', detail: '' });
    await stream.send('event: auth:changed\ndata: {not json\n\n');
    // Bytes of one character in two pieces, the event's end in a third.
    const text = new TextEncoder().encode('event: auth:changed\ndata: {"detail":"ไทย"}\n');
    await stream.sendBytes(text.slice(0, text.length - 3));
    await stream.sendBytes(text.slice(text.length - 3));
    await stream.send('\n');
    expect(onEvent.mock.calls).toEqual([
      [
        {
          name: 'auth:changed',
          payload: { state: 'logged_in', serverUrl: 'https://a', detail: '' },
        },
      ],
      [{ name: 'auth:changed', payload: { detail: 'ไทย' } }],
    ]);
  });

  // How long the stream waited before asking again after each of its ways
  // of being lost.
  it.each<[string, (s: ReturnType<typeof latest>) => Promise<void> | void]>([
    ['the connection fails', (s) => s.fail()],
    ['the agent refuses it', (s) => s.open(401, 'application/json')],
    ['the answer is no event stream', (s) => s.open(200, 'text/html')],
  ])(
    'when %s, asks again after 0.5 s doubling to 10 s, and from 0.5 s once open',
    async (_, lose) => {
      const { fetchEvents, made } = fakeEventStreams();
      openEventStream({ names: ['auth:changed'], onEvent: vi.fn(), fetchEvents });
      const waits: number[] = [];
      for (let i = 0; i < 7; i++) {
        const before = made.length;
        await lose(latest(made));
        let waited = 0;
        while (made.length === before) {
          await vi.advanceTimersByTimeAsync(100);
          waited += 100;
          expect(waited).toBeLessThanOrEqual(10_000);
        }
        waits.push(waited);
      }
      expect(waits).toEqual([500, 1000, 2000, 4000, 8000, 10_000, 10_000]);

      await latest(made).open();
      const before = made.length;
      latest(made).end();
      await settle();
      await vi.advanceTimersByTimeAsync(499);
      expect(made.length).toBe(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(made.length).toBe(before + 1);
    },
  );

  it('reports a reconnect only when a lost stream opens again', async () => {
    const { fetchEvents, made } = fakeEventStreams();
    const onReconnect = vi.fn();
    openEventStream({ names: ['auth:changed'], onEvent: vi.fn(), onReconnect, fetchEvents });
    await latest(made).open();
    expect(onReconnect).not.toHaveBeenCalled();
    latest(made).fail();
    await vi.advanceTimersByTimeAsync(500);
    await latest(made).open(401, 'application/json');
    await vi.advanceTimersByTimeAsync(1000);
    expect(onReconnect).not.toHaveBeenCalled();
    await latest(made).open();
    expect(onReconnect).toHaveBeenCalledTimes(1);
    expect(made).toHaveLength(3);
  });

  it.each([
    ['while it asks', async () => undefined],
    ['while it reads', (s: ReturnType<typeof latest>) => s.open()],
  ])('stops for good when closed %s', async (_, reach) => {
    const { fetchEvents, made } = fakeEventStreams();
    const onEvent = vi.fn();
    const close = openEventStream({ names: ['auth:changed'], onEvent, fetchEvents });
    await reach(latest(made));
    close();
    expect(latest(made).aborted).toBe(true);
    await latest(made).emit('auth:changed', { state: 'logged_out', serverUrl: '', detail: '' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(made).toHaveLength(1);
    expect(onEvent).not.toHaveBeenCalled();
  });

  it('stops for good when closed during a reconnect wait', async () => {
    const { fetchEvents, made } = fakeEventStreams();
    const close = openEventStream({ names: ['auth:changed'], onEvent: vi.fn(), fetchEvents });
    latest(made).fail();
    await settle();
    close();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(made).toHaveLength(1);
  });

  it('stops for good when an event handler closes it', async () => {
    const { fetchEvents, made } = fakeEventStreams();
    const onEvent = vi.fn(() => close());
    const close = openEventStream({ names: ['auth:changed'], onEvent, fetchEvents });
    await latest(made).open();
    const state = { state: 'logged_out', serverUrl: '', detail: '' };
    await latest(made).send(`event: auth:changed\ndata: ${JSON.stringify(state)}\n\n`.repeat(2));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(onEvent).toHaveBeenCalledTimes(1);
    expect(made).toHaveLength(1);
  });
});
