import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useEffect } from 'react';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { MAX_VISIBLE_TOASTS, ToastProvider, TOAST_LIFETIME_MS } from './ToastProvider';
import { useToast, type ToastApi } from './toastContext';

let api: ToastApi | null = null;
// Hands the provider's operations to the test once mounted.
function Grab() {
  const toast = useToast();
  useEffect(() => {
    api = toast;
  }, [toast]);
  return null;
}

function push(title: string, variant: 'success' | 'error' = 'success') {
  act(() => api?.push({ variant, title, body: `${title} body` }));
}

describe('ToastProvider', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    render(
      <ToastProvider>
        <Grab />
      </ToastProvider>,
    );
  });
  afterEach(() => {
    vi.useRealTimers();
    api = null;
  });

  const region = () => screen.getByRole('region', { name: 'Notifications' });

  it('shows a pushed toast with its title and body until 5,000 ms have passed', () => {
    push('Sync complete');
    const toast = within(region()).getByRole('status');
    expect(toast).toHaveTextContent('Sync complete');
    expect(toast).toHaveTextContent('Sync complete body');
    expect(toast).toHaveClass('toast-success');
    act(() => vi.advanceTimersByTime(TOAST_LIFETIME_MS - 1));
    expect(within(region()).queryByText('Sync complete')).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1));
    expect(within(region()).queryByText('Sync complete')).not.toBeInTheDocument();
    expect(TOAST_LIFETIME_MS).toBe(5000);
  });

  it('appends toasts in order and lets each expire on its own clock', () => {
    push('First', 'error');
    act(() => vi.advanceTimersByTime(2000));
    push('Second');
    expect(
      within(region())
        .getAllByRole('status')
        .map((t) => t.querySelector('.toast-title')?.textContent),
    ).toEqual(['First', 'Second']);
    act(() => vi.advanceTimersByTime(3000));
    expect(screen.queryByText('First')).not.toBeInTheDocument();
    expect(screen.getByText('Second')).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(2000));
    expect(screen.queryByText('Second')).not.toBeInTheDocument();
  });

  it('dismisses at once and cancels the timer', () => {
    push('Upload failed', 'error');
    expect(vi.getTimerCount()).toBe(1);
    fireEvent.click(within(region()).getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByText('Upload failed')).not.toBeInTheDocument();
    expect(vi.getTimerCount()).toBe(0);
    act(() => vi.advanceTimersByTime(TOAST_LIFETIME_MS));
    expect(screen.queryByText('Upload failed')).not.toBeInTheDocument();
  });

  it('dismissing one toast leaves the others and their timers', () => {
    push('One');
    push('Two');
    const [first] = within(region()).getAllByRole('button', { name: 'Dismiss' });
    if (first === undefined) throw new Error('no dismiss button');
    fireEvent.click(first);
    expect(screen.queryByText('One')).not.toBeInTheDocument();
    expect(screen.getByText('Two')).toBeInTheDocument();
    expect(vi.getTimerCount()).toBe(1);
  });

  const titles = () =>
    within(region())
      .queryAllByRole('status')
      .map((t) => t.querySelector('.toast-title')?.textContent);

  it('shows a toast equal to one still shown only once, and again once that one is gone', () => {
    push('Sync complete');
    push('Sync complete');
    push('Sync complete', 'error');
    expect(titles()).toEqual(['Sync complete', 'Sync complete']);
    expect(vi.getTimerCount()).toBe(2);
    act(() => vi.advanceTimersByTime(TOAST_LIFETIME_MS));
    push('Sync complete');
    expect(titles()).toEqual(['Sync complete']);
  });

  it('shows at most three, dropping the oldest with its timer', () => {
    for (const title of ['A', 'B', 'C', 'D', 'E']) push(title);
    expect(MAX_VISIBLE_TOASTS).toBe(3);
    expect(titles()).toEqual(['C', 'D', 'E']);
    expect(vi.getTimerCount()).toBe(3);
  });
});

describe('ToastProvider placement', () => {
  it('puts the toasts before the page rather than over its end', () => {
    render(
      <ToastProvider>
        <main>page</main>
      </ToastProvider>,
    );
    const region = screen.getByRole('region', { name: 'Notifications' });
    expect(region.nextElementSibling).toBe(screen.getByRole('main'));
  });
});

describe('ToastProvider going away', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('cancels the timers still running', () => {
    vi.useFakeTimers();
    const { unmount } = render(
      <ToastProvider>
        <Grab />
      </ToastProvider>,
    );
    push('A');
    push('B');
    expect(vi.getTimerCount()).toBe(2);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
