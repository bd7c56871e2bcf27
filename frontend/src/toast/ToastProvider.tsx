import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { CircleCheck, TriangleAlert, X } from 'lucide-react';
import { ToastContext, type Toast, type ToastApi, type ToastInput } from './toastContext';

export const TOAST_LIFETIME_MS = 5_000;
// More at once would push the page's content far down; the oldest makes room.
export const MAX_VISIBLE_TOASTS = 3;

function sameToast(a: ToastInput, b: ToastInput): boolean {
  return a.variant === b.variant && a.title === b.title && a.body === b.body;
}

// Numbering is per page, so ids stay unique across providers.
let nextToastNumber = 1;

// The toasts sit in the page's flow above the screen, not over it, so they
// never cover a button.
export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  // The list as last set, for the decisions of push and dismiss, which may
  // come several times before a render.
  const shown = useRef<Toast[]>([]);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const show = useCallback((list: Toast[]) => {
    shown.current = list;
    setToasts(list);
  }, []);

  const forget = useCallback((id: string) => {
    clearTimeout(timers.current.get(id));
    timers.current.delete(id);
  }, []);

  const dismiss = useCallback(
    (id: string) => {
      forget(id);
      show(shown.current.filter((t) => t.id !== id));
    },
    [forget, show],
  );

  // A toast equal to one still shown tells nothing new.
  const push = useCallback(
    (input: ToastInput) => {
      if (shown.current.some((t) => sameToast(t, input))) return;
      const id = `t${nextToastNumber++}`;
      timers.current.set(
        id,
        setTimeout(() => dismiss(id), TOAST_LIFETIME_MS),
      );
      const list = [...shown.current, { ...input, id }];
      const dropped = list.slice(0, Math.max(list.length - MAX_VISIBLE_TOASTS, 0));
      for (const t of dropped) forget(t.id);
      show(list.slice(dropped.length));
    },
    [dismiss, forget, show],
  );

  useEffect(() => {
    const running = timers.current;
    return () => {
      for (const timer of running.values()) clearTimeout(timer);
      running.clear();
    };
  }, []);

  const api = useMemo<ToastApi>(() => ({ push }), [push]);

  return (
    <ToastContext.Provider value={api}>
      <section className="toasts" aria-label="Notifications" aria-live="polite">
        {toasts.map((t) => (
          <div key={t.id} className={`toast toast-${t.variant}`} role="status">
            <span className="toast-icon" aria-hidden="true">
              {t.variant === 'success' ? <CircleCheck size={18} /> : <TriangleAlert size={18} />}
            </span>
            <div className="toast-text">
              <div className="toast-title">{t.title}</div>
              <div className="toast-body">{t.body}</div>
            </div>
            <button
              type="button"
              className="icon-button toast-dismiss"
              aria-label="Dismiss"
              onClick={() => dismiss(t.id)}
            >
              <X size={16} aria-hidden="true" />
            </button>
          </div>
        ))}
      </section>
      {children}
    </ToastContext.Provider>
  );
}
