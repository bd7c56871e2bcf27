import type { EventStreamFetch, EventStreamResponse } from '../bridge';

// One request for the event stream that the test answers: open it, send it
// text or named events, break or end it. Sending resolves once the page has
// read everything sent so far (it asked for more), so a test can look at
// the result straight after awaiting it.
export class FakeEventStream {
  private answer!: {
    resolve: (response: EventStreamResponse) => void;
    reject: (err: unknown) => void;
  };
  private controller: ReadableStreamDefaultController<Uint8Array> | null = null;
  private answered = false;
  private over = false;
  // Settled when the page next asks for bytes or lets the body go.
  private waiting: (() => void)[] = [];
  readonly response: Promise<EventStreamResponse>;

  constructor(
    readonly url: string,
    readonly init: RequestInit,
  ) {
    this.response = new Promise((resolve, reject) => {
      this.answer = { resolve, reject };
    });
    init.signal?.addEventListener('abort', () => {
      this.breakWith(new DOMException('The operation was aborted.', 'AbortError'));
    });
  }

  // Whether the page has given up this request.
  get aborted(): boolean {
    return this.init.signal?.aborted ?? false;
  }

  header(name: string): string | undefined {
    return new Headers(this.init.headers).get(name) ?? undefined;
  }

  // Answers the request; resolves once the page reads the body or drops it.
  open(status = 200, contentType = 'text/event-stream'): Promise<void> {
    const body = new ReadableStream<Uint8Array>(
      {
        start: (controller) => {
          this.controller = controller;
        },
        pull: () => this.wake(),
        cancel: () => {
          this.over = true;
          this.wake();
        },
      },
      // Nothing is read ahead: a pull means the page wants the next bytes.
      { highWaterMark: 0 },
    );
    this.answered = true;
    const taken = this.next();
    this.answer.resolve({ status, headers: new Headers({ 'Content-Type': contentType }), body });
    return taken;
  }

  send(text: string): Promise<void> {
    return this.sendBytes(new TextEncoder().encode(text));
  }

  // Bytes as they come, for pieces that end inside a character.
  sendBytes(bytes: Uint8Array): Promise<void> {
    if (this.over || this.controller === null) return Promise.resolve();
    const taken = this.next();
    this.controller.enqueue(bytes);
    return taken;
  }

  emit(name: string, payload: unknown): Promise<void> {
    return this.send(`event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`);
  }

  // The connection breaks: before the answer, fetch rejects; after it, the
  // body's reader does.
  fail(): void {
    this.breakWith(new TypeError('network error'));
  }

  // The agent ends the stream.
  end(): void {
    if (this.over) return;
    this.over = true;
    this.controller?.close();
  }

  private breakWith(err: unknown): void {
    if (this.over) return;
    this.over = true;
    if (this.answered) this.controller?.error(err);
    else this.answer.reject(err);
    // Nothing sent is read any more.
    this.wake();
  }

  private next(): Promise<void> {
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  private wake(): void {
    const waiting = this.waiting;
    this.waiting = [];
    for (const resolve of waiting) resolve();
  }
}

// A fetch for the event stream that remembers every request, newest last.
export function fakeEventStreams(): { fetchEvents: EventStreamFetch; made: FakeEventStream[] } {
  const made: FakeEventStream[] = [];
  return {
    made,
    fetchEvents: (url, init) => {
      const stream = new FakeEventStream(url, init);
      made.push(stream);
      return stream.response;
    },
  };
}

export function latest(made: FakeEventStream[]): FakeEventStream {
  const stream = made[made.length - 1];
  if (stream === undefined) throw new Error('no event stream was requested');
  return stream;
}
