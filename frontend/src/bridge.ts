// The one way to the agent: bound calls over POST /api/call/<Service>/<Method>
// and events over the Server-Sent Events stream at /api/events, both carrying
// the page's session secret in a header. Screens use the service objects
// below and never fetch on their own, so tests can replace a single method
// with vi.spyOn.

import type {
  AppInfo,
  AuthState,
  EventName,
  EventPayloads,
  FolderPage,
  Identity,
  MappingView,
  Problem,
} from './types';

const CALL_PREFIX = '/api/call/';
export const EVENTS_PATH = '/api/events';

// The launch page carries the session secret in this meta element; the page
// keeps it in this tab's session storage under the same name.
const SESSION_NAME = 'tarvel-session';
const SESSION_HEADER = 'X-Tarvel-Session';

// Takes over the session the agent wrote into the launch page, once at start
// before the first call. The secret goes to session storage, which belongs to
// this origin (port included) and survives a reload of the tab; the element
// goes away. The launch token leaves the address bar and the history, the
// fragment stays (the update window opens at /?token=…#/updating).
export function adoptLaunchSession(): void {
  for (const meta of document.querySelectorAll<HTMLMetaElement>(`meta[name="${SESSION_NAME}"]`)) {
    if (meta.content !== '') sessionStorage.setItem(SESSION_NAME, meta.content);
    meta.remove();
  }
  const address = new URL(window.location.href);
  if (!address.searchParams.has('token')) return;
  address.searchParams.delete('token');
  window.history.replaceState(
    window.history.state,
    '',
    `${address.pathname}${address.search}${address.hash}`,
  );
}

// The header that lets a request in; none in a tab that was never given a
// session (opened on "/"), whose requests the agent then refuses with 401.
function sessionHeaders(): Record<string, string> {
  const secret = sessionStorage.getItem(SESSION_NAME);
  return secret === null ? {} : { [SESSION_HEADER]: secret };
}

function describeFailure(status: number, text: string): string {
  if (status === 401) {
    return 'The agent no longer knows this window (HTTP 401). Open it again from the agent.';
  }
  const extra = text.trim().slice(0, 200);
  return extra === ''
    ? `The agent answered with HTTP ${status}.`
    : `The agent answered with HTTP ${status}: ${extra}`;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// Calls a bound method. Resolves with the method's result; rejects with an
// Error whose message is the service's error text exactly (the screens show
// it unchanged), or a description of what went wrong on the way.
export async function call<T>(service: string, method: string, args: unknown[] = []): Promise<T> {
  let response: Response;
  try {
    response = await fetch(`${CALL_PREFIX}${service}/${method}`, {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        'X-Tarvel-Request': '1',
        ...sessionHeaders(),
      },
      body: JSON.stringify(args),
      credentials: 'same-origin',
    });
  } catch (err) {
    const why = err instanceof Error ? err.message : String(err);
    throw new Error(`Could not reach the agent: ${why}`);
  }
  const text = await response.text();
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    body = undefined;
  }
  if (response.status === 200 && isObject(body) && 'result' in body) {
    return body.result as T;
  }
  if (response.status === 422 && isObject(body) && typeof body.error === 'string') {
    throw new Error(body.error);
  }
  if (response.status === 200) {
    throw new Error(`The agent sent an unreadable answer to ${service}.${method}.`);
  }
  throw new Error(describeFailure(response.status, isObject(body) ? '' : text));
}

export const AuthService = {
  GetAuthState: (): Promise<AuthState> => call('AuthService', 'GetAuthState'),
  BeginLogin: (serverUrl: string): Promise<void> => call('AuthService', 'BeginLogin', [serverUrl]),
  Logout: (): Promise<void> => call('AuthService', 'Logout'),
  CancelLogin: (): Promise<void> => call('AuthService', 'CancelLogin'),
};

export const MappingService = {
  ListMappings: (): Promise<MappingView[]> => call('MappingService', 'ListMappings'),
  ChooseSourceDirectory: (): Promise<string> => call('MappingService', 'ChooseSourceDirectory'),
  ValidateSource: (path: string): Promise<void> => call('MappingService', 'ValidateSource', [path]),
  ListRemoteFolders: (parentId: number | null, page: number): Promise<FolderPage> =>
    call('MappingService', 'ListRemoteFolders', [parentId, page]),
  CreateMapping: (
    name: string,
    sourcePath: string,
    directoryId: number,
    directoryName: string,
  ): Promise<number> =>
    call('MappingService', 'CreateMapping', [name, sourcePath, directoryId, directoryName]),
  SetPaused: (id: number, paused: boolean): Promise<void> =>
    call('MappingService', 'SetPaused', [id, paused]),
  ScanNow: (id: number): Promise<void> => call('MappingService', 'ScanNow', [id]),
  DeleteMapping: (id: number): Promise<void> => call('MappingService', 'DeleteMapping', [id]),
  ListProblems: (id: number): Promise<Problem[]> => call('MappingService', 'ListProblems', [id]),
  RetryFile: (id: number, fileId: number): Promise<void> =>
    call('MappingService', 'RetryFile', [id, fileId]),
  RetryAll: (id: number): Promise<void> => call('MappingService', 'RetryAll', [id]),
};

export const SyncService = {
  GetPausedAll: (): Promise<boolean> => call('SyncService', 'GetPausedAll'),
  SetPausedAll: (paused: boolean): Promise<void> => call('SyncService', 'SetPausedAll', [paused]),
};

export const SystemService = {
  GetAppInfo: (): Promise<AppInfo> => call('SystemService', 'GetAppInfo'),
  GetIdentity: (): Promise<Identity> => call('SystemService', 'GetIdentity'),
  SetStartAtLogin: (enabled: boolean): Promise<void> =>
    call('SystemService', 'SetStartAtLogin', [enabled]),
};

// What the event stream uses of an answer to fetch.
export interface EventStreamResponse {
  status: number;
  headers: Headers;
  body: ReadableStream<Uint8Array> | null;
}

// fetch, or what tests put in its place.
export type EventStreamFetch = (url: string, init: RequestInit) => Promise<EventStreamResponse>;

// One received event; `name` tells the payload's type apart.
export type StreamEvent<N extends EventName = EventName> = {
  [K in N]: { name: K; payload: EventPayloads[K] };
}[N];

export interface EventStreamOptions<N extends EventName> {
  // Only these events are delivered.
  names: readonly N[];
  onEvent: (event: StreamEvent<N>) => void;
  // Called when the stream opens again after it was lost (the agent may have
  // restarted and missed events meanwhile).
  onReconnect?: () => void;
  // Called each time an attempt to open the stream fails: with the agent's
  // HTTP status when it answered but refused the stream, null when nothing
  // answered (the agent is not running).
  onUnreachable?: (status: number | null) => void;
  fetchEvents?: EventStreamFetch;
  // Delay before the first reconnect; doubles up to maxDelayMs; back to the
  // start once a connection opens.
  initialDelayMs?: number;
  maxDelayMs?: number;
}

// One event of a text/event-stream: its type ("message" when the stream
// named none) and its data lines joined with "\n".
export interface ServerSentEvent {
  type: string;
  data: string;
}

// Reads the text/event-stream format from text in pieces of any size: a line
// may end with CRLF, LF or CR, and a piece may end anywhere, even between the
// CR and the LF. Only "event" and "data" are used; the agent sends no ids and
// no retry times, and comments (":…") only keep the connection open.
export class EventStreamParser {
  private partial = '';
  private skipLeadingLf = false;
  private type = '';
  private data: string[] = [];

  push(text: string): ServerSentEvent[] {
    if (text === '') return [];
    const buffer =
      this.partial + (this.skipLeadingLf && text.startsWith('\n') ? text.slice(1) : text);
    this.skipLeadingLf = buffer.endsWith('\r');
    const events: ServerSentEvent[] = [];
    const lineEnd = /\r\n|\r|\n/g;
    let start = 0;
    for (let m = lineEnd.exec(buffer); m !== null; m = lineEnd.exec(buffer)) {
      const event = this.line(buffer.slice(start, m.index));
      if (event !== null) events.push(event);
      start = m.index + m[0].length;
    }
    this.partial = buffer.slice(start);
    return events;
  }

  // Takes one line; the event when the line was the blank one ending it.
  private line(line: string): ServerSentEvent | null {
    if (line === '') {
      const event =
        this.data.length === 0
          ? null
          : { type: this.type || 'message', data: this.data.join('\n') };
      this.type = '';
      this.data = [];
      return event;
    }
    if (line.startsWith(':')) return null;
    const colon = line.indexOf(':');
    const field = colon === -1 ? line : line.slice(0, colon);
    let value = colon === -1 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') this.type = value;
    else if (field === 'data') this.data.push(value);
    return null;
  }
}

const defaultFetch: EventStreamFetch = (url, init) => fetch(url, init);

// Opens the event stream and keeps it open: a stream that cannot be opened,
// fails or ends is opened again after a growing delay (an agent restart looks
// like that). It is read with fetch rather than EventSource, which cannot
// send the session header. Returns a function that closes it for good.
export function openEventStream<N extends EventName>(options: EventStreamOptions<N>): () => void {
  const fetchEvents = options.fetchEvents ?? defaultFetch;
  const initialDelay = options.initialDelayMs ?? 500;
  const maxDelay = options.maxDelayMs ?? 10_000;
  const wanted = new Set<string>(options.names);

  let connection: AbortController | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let delay = initialDelay;
  let lost = false;
  // What the current attempt got: whether it opened, and the status of the
  // answer (null before one came).
  let attemptOpened = false;
  let attemptStatus: number | null = null;

  const opened = (): void => {
    attemptOpened = true;
    delay = initialDelay;
    if (lost) {
      lost = false;
      options.onReconnect?.();
    }
  };

  const deliver = (event: ServerSentEvent): void => {
    if (!wanted.has(event.type)) return;
    let payload: unknown;
    try {
      payload = JSON.parse(event.data);
    } catch {
      return; // a garbled event carries nothing the screens could use
    }
    options.onEvent({ name: event.type, payload } as StreamEvent<N>);
  };

  // Reads one connection to its end, whatever ends it.
  const read = async (signal: AbortSignal): Promise<void> => {
    const response = await fetchEvents(EVENTS_PATH, {
      headers: { Accept: 'text/event-stream', ...sessionHeaders() },
      credentials: 'same-origin',
      cache: 'no-store',
      signal,
    });
    attemptStatus = response.status;
    const type = response.headers.get('Content-Type') ?? '';
    if (response.status !== 200 || !type.startsWith('text/event-stream') || !response.body) {
      await response.body?.cancel();
      return;
    }
    if (signal.aborted) return;
    opened();
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    const parser = new EventStreamParser();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      for (const event of parser.push(decoder.decode(value, { stream: true }))) {
        // An event handler may have closed the stream.
        if (signal.aborted) return;
        deliver(event);
      }
    }
  };

  const connect = (): void => {
    timer = null;
    const attempt = new AbortController();
    connection = attempt;
    attemptOpened = false;
    attemptStatus = null;
    void read(attempt.signal)
      .catch(() => undefined)
      .then(() => {
        if (attempt.signal.aborted) return;
        connection = null;
        if (!attemptOpened) options.onUnreachable?.(attemptStatus);
        lost = true;
        timer = setTimeout(connect, delay);
        delay = Math.min(delay * 2, maxDelay);
      });
  };

  connect();
  return () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    connection?.abort();
    connection = null;
  };
}
