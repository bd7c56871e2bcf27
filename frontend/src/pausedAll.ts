import { create } from 'zustand';
import { SyncService } from './bridge';

// Whether sync is paused for every mapping at once, as the agent last said
// (its answer, or the event of a change made here or in the tray).
export const usePausedAll = create<{ paused: boolean }>()(() => ({ paused: false }));

// Not paused; for tests, which share one store.
export function resetPausedAll(): void {
  usePausedAll.setState({ paused: false });
}

// Reads the agent's setting; a failure keeps what is stored, as the next
// event or reconnect reads it again.
export async function refreshPausedAll(): Promise<void> {
  try {
    usePausedAll.setState({ paused: await SyncService.GetPausedAll() });
  } catch {
    // nothing to do: the stored setting stays until the agent answers
  }
}

// Pauses or resumes every mapping. The store changes once the agent has
// done it, so the window never shows a pause the engine does not have; the
// event that follows says the same.
export async function setPausedAll(paused: boolean): Promise<void> {
  await SyncService.SetPausedAll(paused);
  usePausedAll.setState({ paused });
}
