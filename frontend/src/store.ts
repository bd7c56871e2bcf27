import { create } from 'zustand';
import type { AuthState, MappingStatus } from './types';

export const SIGNED_OUT: AuthState = { state: 'logged_out', serverUrl: '', detail: '' };

export interface AppStore {
  auth: AuthState;
  // The latest status received by event, by mapping id.
  statuses: Record<number, MappingStatus>;
  setAuth: (auth: AuthState) => void;
  applyStatus: (status: MappingStatus) => void;
}

export const useAppStore = create<AppStore>()((set) => ({
  auth: SIGNED_OUT,
  statuses: {},
  setAuth: (auth) => set({ auth }),
  applyStatus: (status) =>
    set((s) => ({ statuses: { ...s.statuses, [status.mappingId]: status } })),
}));

// Back to the page's initial state; for tests, which share one store.
export function resetAppStore(): void {
  useAppStore.setState({ auth: SIGNED_OUT, statuses: {} });
}
