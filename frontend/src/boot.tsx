import { StrictMode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { App, createQueryClient } from './App';
import { wireAppEvents } from './appEvents';
import type { EventSourceFactory } from './bridge';
import { UpdatingScreen } from './screens/UpdatingScreen';

// Starts the page in `container`: the update window when opened at
// #/updating (no store, no routes, no events but the progress), else the app,
// with the store fed by events from before the first screen on.
export function startPage(
  container: HTMLElement,
  hash: string,
  createEventSource?: EventSourceFactory,
): Root {
  const root = createRoot(container);
  if (hash === '#/updating') {
    root.render(
      <StrictMode>
        <UpdatingScreen createEventSource={createEventSource} />
      </StrictMode>,
    );
    return root;
  }
  const queryClient = createQueryClient();
  // Once per page; never removed.
  wireAppEvents(queryClient, createEventSource);
  root.render(
    <StrictMode>
      <App queryClient={queryClient} />
    </StrictMode>,
  );
  return root;
}
