import type { QueryClient } from '@tanstack/react-query';
import { create } from 'zustand';
import { AuthService, openEventStream, type EventStreamFetch } from './bridge';
import { refreshPausedAll, usePausedAll } from './pausedAll';
import { SIGNED_OUT, useAppStore } from './store';

// Whether the page can reach the agent, as its event stream finds out.
export interface AgentLink {
  reachable: boolean;
  // The HTTP status of the agent's refusal when it answered but would not
  // serve this page; null when nothing answered.
  refusedWith: number | null;
}

export const useAgentLink = create<AgentLink>()(() => ({ reachable: true, refusedWith: null }));

// Back to a reachable agent; for tests, which share one store.
export function resetAgentLink(): void {
  useAgentLink.setState({ reachable: true, refusedWith: null });
}

// Signs out, then stores the sign-in state the agent reports (signed out, if
// it cannot say). False when the sign-out itself failed: nothing changed.
export async function signOut(): Promise<boolean> {
  try {
    await AuthService.Logout();
  } catch {
    return false;
  }
  let next;
  try {
    next = await AuthService.GetAuthState();
  } catch {
    next = { ...SIGNED_OUT, serverUrl: useAppStore.getState().auth.serverUrl };
  }
  useAppStore.getState().setAuth(next);
  return true;
}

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
    names: ['auth:changed', 'mapping:status-changed', 'sync:paused-all-changed'],
    fetchEvents,
    onEvent: (event) => {
      const store = useAppStore.getState();
      if (event.name === 'auth:changed') {
        store.setAuth(event.payload);
        return;
      }
      if (event.name === 'sync:paused-all-changed') {
        usePausedAll.setState({ paused: event.payload.pausedAll });
        return;
      }
      store.applyStatus(event.payload);
      // Statuses flowing again while a sign-in must be renewed can mean the
      // sign-in was restored; show that without waiting for an auth event.
      if (useAppStore.getState().auth.state === 'auth_required') void refreshAuth();
    },
    onUnreachable: (status) => useAgentLink.setState({ reachable: false, refusedWith: status }),
    onReconnect: () => {
      useAgentLink.setState({ reachable: true, refusedWith: null });
      void refreshAuth();
      void refreshPausedAll();
      void queryClient.invalidateQueries({ queryKey: MAPPINGS_KEY });
    },
  });
}
