import { useCallback, useEffect, useState } from 'react';

export type RoutePath = '/login' | '/dashboard';

// The path kept in the address's fragment: "#/login" gives "/login".
export function hashPath(hash: string): string {
  return hash.startsWith('#') ? hash.slice(1) : hash;
}

// Where a path leads for the stored auth state: unknown paths go to the
// mappings screen, which needs a sign-in (even one that must be renewed),
// and the sign-in screen is left once signed in.
export function resolveRoute(path: string, authState: string): RoutePath {
  const route: RoutePath = path === '/login' ? '/login' : '/dashboard';
  if (route === '/login' && authState === 'logged_in') return '/dashboard';
  if (route === '/dashboard' && authState !== 'logged_in' && authState !== 'auth_required') {
    return '/login';
  }
  return route;
}

// The current fragment path, following navigation, and a way to replace it
// without adding a history entry (redirects must not leave a way back).
export function useHashPath(): [string, (path: string) => void] {
  const [path, setPath] = useState(() => hashPath(window.location.hash));
  useEffect(() => {
    const onChange = () => setPath(hashPath(window.location.hash));
    window.addEventListener('hashchange', onChange);
    return () => window.removeEventListener('hashchange', onChange);
  }, []);
  const replace = useCallback((next: string) => {
    window.history.replaceState(window.history.state, '', `#${next}`);
    setPath(next);
  }, []);
  return [path, replace];
}
