import { useEffect, useLayoutEffect, useState } from 'react';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { useAgentLink } from './appEvents';
import { AuthService } from './bridge';
import { resolveRoute, useHashPath } from './router';
import { SIGNED_OUT, useAppStore } from './store';
import { ToastProvider } from './toast/ToastProvider';
import { AgentGone } from './components/AgentGone';
import { DashboardScreen } from './screens/DashboardScreen';
import { LoginScreen } from './screens/LoginScreen';

// Cached reads are refreshed only when an action invalidates them; failures
// are shown, never retried behind the user's back.
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: false, refetchOnWindowFocus: false, refetchOnReconnect: false },
      mutations: { retry: false },
    },
  });
}

function Routes() {
  const [path, replacePath] = useHashPath();
  const authState = useAppStore((s) => s.auth.state);
  const target = resolveRoute(path, authState);

  // Before paint, so the address never shows a path the screen does not.
  useLayoutEffect(() => {
    if (target !== path) replacePath(target);
  }, [target, path, replacePath]);

  return target === '/login' ? <LoginScreen /> : <DashboardScreen />;
}

export function App({ queryClient }: { queryClient: QueryClient }) {
  const [ready, setReady] = useState(false);
  const link = useAgentLink();

  useEffect(() => {
    let live = true;
    AuthService.GetAuthState()
      .then(
        (auth) => useAppStore.getState().setAuth(auth),
        // Without an answer the user is treated as signed out.
        () => useAppStore.getState().setAuth(SIGNED_OUT),
      )
      .finally(() => {
        if (live) setReady(true);
      });
    return () => {
      live = false;
    };
  }, []);

  return (
    <QueryClientProvider client={queryClient}>
      <ToastProvider>
        {!link.reachable ? (
          <AgentGone refusedWith={link.refusedWith} />
        ) : ready ? (
          <Routes />
        ) : (
          <div className="page-loading">Loading…</div>
        )}
      </ToastProvider>
    </QueryClientProvider>
  );
}
