import type { MappingStatus, MappingView } from '../types';

export const NEVER = '0001-01-01T00:00:00Z';

export function status(over: Partial<MappingStatus> = {}): MappingStatus {
  return {
    mappingId: 1,
    state: 'idle',
    pendingFiles: 0,
    failedFiles: 0,
    lastScanAt: NEVER,
    detail: '',
    ...over,
  };
}

export function mapping(over: Partial<MappingView> = {}): MappingView {
  const id = over.id ?? 1;
  return {
    id,
    name: 'Branch Docs',
    sourcePath: '/home/ann/Documents/branch',
    directoryId: 40,
    remoteFolderName: 'Contracts',
    enabled: true,
    paused: false,
    scanIntervalSeconds: 120,
    stableFileSeconds: 30,
    status: status({ mappingId: id }),
    ...over,
  };
}
