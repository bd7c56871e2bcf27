import { StrictMode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { App, createQueryClient } from './App';
import { wireAppEvents } from './appEvents';
import type { EventStreamFetch } from './bridge';
import { UpdatingScreen } from './screens/UpdatingScreen';

// Starts the page in `container`: the update window when opened at
// #/updating (no store, no routes, no events but the progress), else the app,
// with the store fed by events from before the first screen on.
export function startPage(
  container: HTMLElement,
  hash: string,
  fetchEvents?: EventStreamFetch,
): Root {
  const root = createRoot(container);
  if (hash === '#/updating') {
    root.render(
      <StrictMode>
        <UpdatingScreen fetchEvents={fetchEvents} />
      </StrictMode>,
    );
    return root;
  }
  const queryClient = createQueryClient();
  // Once per page; never removed.
  wireAppEvents(queryClient, fetchEvents);
  root.render(
    <StrictMode>
      <App queryClient={queryClient} />
    </StrictMode>,
  );
  return root;
}
