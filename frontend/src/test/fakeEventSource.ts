import type { EventSourceFactory, EventSourceLike } from '../bridge';

// An EventSource the test drives: open it, send it named events, fail it.
export class FakeEventSource implements EventSourceLike {
  onopen: EventSourceLike['onopen'] = null;
  onerror: EventSourceLike['onerror'] = null;
  closed = false;
  private listeners = new Map<string, ((ev: MessageEvent) => void)[]>();

  constructor(readonly url: string) {}

  addEventListener(type: string, listener: (ev: MessageEvent) => void): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }

  close(): void {
    this.closed = true;
  }

  listenedTo(): string[] {
    return [...this.listeners.keys()];
  }

  open(): void {
    this.onopen?.call(this, new Event('open'));
  }

  fail(): void {
    this.onerror?.call(this, new Event('error'));
  }

  emit(type: string, payload: unknown): void {
    this.emitRaw(type, JSON.stringify(payload));
  }

  emitRaw(type: string, data: string): void {
    for (const l of this.listeners.get(type) ?? []) l(new MessageEvent(type, { data }));
  }
}

// A factory that remembers every source it made, newest last.
export function fakeEventSources(): { factory: EventSourceFactory; made: FakeEventSource[] } {
  const made: FakeEventSource[] = [];
  return {
    made,
    factory: (url) => {
      const es = new FakeEventSource(url);
      made.push(es);
      return es;
    },
  };
}

export function latest(made: FakeEventSource[]): FakeEventSource {
  const es = made[made.length - 1];
  if (es === undefined) throw new Error('no event source was made');
  return es;
}
