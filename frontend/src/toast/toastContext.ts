import { createContext, useContext } from 'react';

export interface Toast {
  id: string;
  variant: 'success' | 'error';
  title: string;
  body: string;
}

export type ToastInput = Omit<Toast, 'id'>;

export interface ToastApi {
  push: (toast: ToastInput) => void;
}

export const ToastContext = createContext<ToastApi | null>(null);

export function useToast(): ToastApi {
  const api = useContext(ToastContext);
  if (api === null) throw new Error('useToast needs a ToastProvider above it');
  return api;
}
