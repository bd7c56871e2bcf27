import type { QueryClient } from '@tanstack/react-query';
import { AuthService, openEventStream, type EventStreamFetch } from './bridge';
import { useAppStore } from './store';

export const MAPPINGS_KEY = ['mappings'] as const;

// Stores the agent's current sign-in state; a failure keeps what is stored,
// as the next event or reconnect will try again.
async function refreshAuth(): Promise<void> {
  try {
    useAppStore.getState().setAuth(await AuthService.GetAuthState());
  } catch {
    // nothing to do: the stored state stays until the agent answers
  }
}

// Feeds the store from the agent's events for the life of the page. After
// the stream was lost (the agent may have restarted), the sign-in state and
// the mapping list are read again, as events may have been missed.
export function wireAppEvents(
  queryClient: QueryClient,
  fetchEvents?: EventStreamFetch,
): () => void {
  return openEventStream({
    names: ['auth:changed', 'mapping:status-changed'],
    fetchEvents,
    onEvent: (event) => {
      const store = useAppStore.getState();
      if (event.name === 'auth:changed') {
        store.setAuth(event.payload);
        return;
      }
      store.applyStatus(event.payload);
      // Statuses flowing again while a sign-in must be renewed can mean the
      // sign-in was restored; show that without waiting for an auth event.
      if (useAppStore.getState().auth.state === 'auth_required') void refreshAuth();
    },
    onReconnect: () => {
      void refreshAuth();
      void queryClient.invalidateQueries({ queryKey: MAPPINGS_KEY });
    },
  });
}
