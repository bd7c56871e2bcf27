// The one way to the agent: bound calls over POST /api/call/<Service>/<Method>
// and events over the Server-Sent Events stream at /api/events. Screens use
// the service objects below and never fetch on their own, so tests can
// replace a single method with vi.spyOn.

import type {
  AppInfo,
  AuthState,
  EventName,
  EventPayloads,
  FolderPage,
  Identity,
  MappingView,
} from './types';

const CALL_PREFIX = '/api/call/';
export const EVENTS_PATH = '/api/events';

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
      headers: { 'Content-Type': 'application/json', 'X-Tarvel-Request': '1' },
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
};

export const SystemService = {
  GetAppInfo: (): Promise<AppInfo> => call('SystemService', 'GetAppInfo'),
  GetIdentity: (): Promise<Identity> => call('SystemService', 'GetIdentity'),
};

// The part of EventSource the stream uses, so tests can drive a fake one.
export interface EventSourceLike {
  onopen: ((this: EventSourceLike, ev: Event) => unknown) | null;
  onerror: ((this: EventSourceLike, ev: Event) => unknown) | null;
  addEventListener(type: string, listener: (ev: MessageEvent) => void): void;
  close(): void;
}

export type EventSourceFactory = (url: string) => EventSourceLike;

// One received event; `name` tells the payload's type apart.
export type StreamEvent<N extends EventName = EventName> = {
  [K in N]: { name: K; payload: EventPayloads[K] };
}[N];

export interface EventStreamOptions<N extends EventName> {
  // Only these events are listened to.
  names: readonly N[];
  onEvent: (event: StreamEvent<N>) => void;
  // Called when the stream opens again after it was lost (the agent may have
  // restarted and missed events meanwhile).
  onReconnect?: () => void;
  createEventSource?: EventSourceFactory;
  // Delay before the first reconnect; doubles up to maxDelayMs; back to the
  // start once a connection opens.
  initialDelayMs?: number;
  maxDelayMs?: number;
}

const defaultEventSource: EventSourceFactory = (url) =>
  new EventSource(url) as unknown as EventSourceLike;

// Opens the event stream and keeps it open: a stream that fails is closed
// and opened again after a growing delay (EventSource gives up by itself
// after an HTTP error, which is what an agent restart looks like). Returns a
// function that closes it for good.
export function openEventStream<N extends EventName>(options: EventStreamOptions<N>): () => void {
  const create = options.createEventSource ?? defaultEventSource;
  const initialDelay = options.initialDelayMs ?? 500;
  const maxDelay = options.maxDelayMs ?? 10_000;

  let source: EventSourceLike | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let delay = initialDelay;
  let stopped = false;
  let lost = false;

  const connect = (): void => {
    timer = null;
    const es = create(EVENTS_PATH);
    source = es;
    for (const name of options.names) {
      es.addEventListener(name, (ev: MessageEvent) => {
        if (source !== es) return;
        let payload: unknown;
        try {
          payload = JSON.parse(String(ev.data));
        } catch {
          return; // a garbled event carries nothing the screens could use
        }
        options.onEvent({ name, payload } as StreamEvent<N>);
      });
    }
    es.onopen = () => {
      if (source !== es) return;
      delay = initialDelay;
      if (lost) {
        lost = false;
        options.onReconnect?.();
      }
    };
    es.onerror = () => {
      if (source !== es || stopped) return;
      es.close();
      source = null;
      lost = true;
      timer = setTimeout(connect, delay);
      delay = Math.min(delay * 2, maxDelay);
    };
  };

  connect();
  return () => {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    source?.close();
    source = null;
  };
}
