import type { ReactElement } from 'react';
import { render } from '@testing-library/react';
import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { createQueryClient } from '../App';
import { ToastProvider } from '../toast/ToastProvider';

// Renders a screen the way the app hosts it: query cache and toasts above.
// `rerenderUi` swaps the screen and keeps the providers and their state.
export function renderWithProviders(
  ui: ReactElement,
  queryClient: QueryClient = createQueryClient(),
) {
  const wrap = (inner: ReactElement) => (
    <QueryClientProvider client={queryClient}>
      <ToastProvider>{inner}</ToastProvider>
    </QueryClientProvider>
  );
  const result = render(wrap(ui));
  const rerenderUi = (next: ReactElement) => result.rerender(wrap(next));
  return { ...result, rerenderUi, queryClient };
}

// A promise settled from outside, for calls whose timing a test controls.
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (err: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
