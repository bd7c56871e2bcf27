// Records exchanged with the agent, with the member names its services use.

export type AuthStateName = 'logged_out' | 'logging_in' | 'logged_in' | 'auth_required';

export interface AuthState {
  // One of AuthStateName; kept as text so an unknown value still shows.
  state: string;
  serverUrl: string;
  detail: string;
  // While logging_in: the address the browser was sent to.
  signInUrl?: string;
}

export interface MappingStatus {
  mappingId: number;
  state: string;
  pendingFiles: number;
  failedFiles: number;
  // UTC RFC 3339; "0001-01-01T00:00:00Z" when the mapping was never scanned.
  lastScanAt: string;
  detail: string;
  // Only while uploads are being sent: the bytes read from their files so
  // far, and their sizes.
  uploadBytesSent?: number;
  uploadBytesTotal?: number;
}

export interface MappingView {
  id: number;
  name: string;
  sourcePath: string;
  directoryId: number;
  remoteFolderName: string;
  enabled: boolean;
  paused: boolean;
  scanIntervalSeconds: number;
  stableFileSeconds: number;
  status: MappingStatus;
}

// A file of a mapping whose upload did not go through (ListProblems).
export interface Problem {
  // The file's manifest row, for RetryFile.
  fileId: number;
  // Relative to the mapping's source folder, "/"-separated.
  path: string;
  // "failed": refused for good; "retry_wait": tried again at nextRetryAt.
  state: string;
  // The last error as the server or the agent gave it; may be empty.
  reason: string;
  code: string;
  // UTC RFC 3339 when that failure was recorded; null when unknown.
  at: string | null;
  attempts: number;
  nextRetryAt: string | null;
}

export interface RemoteFolder {
  id: number;
  name: string;
  parent_id: number | null;
  document_type_name: string | null;
  can_create_subfolders: boolean;
  accepts_documents: boolean;
}

export interface FolderPage {
  items: RemoteFolder[];
  has_more: boolean;
}

export interface AppInfo {
  version: string;
  serverUrl: string;
  deviceId: string;
  platform: string;
  // Present (and true) only when the agent runs without a window.
  headless?: boolean;
  // The desktop starts the agent at login.
  startAtLogin?: boolean;
}

export interface Identity {
  fullName: string;
  email: string;
}

export interface UpdateProgress {
  version: string;
  percent: number;
  failed: boolean;
}

// Sync was paused or resumed for every mapping at once (the window's or the
// tray's "Pause all").
export interface PausedAllChange {
  pausedAll: boolean;
}

export interface EventPayloads {
  'auth:changed': AuthState;
  'mapping:status-changed': MappingStatus;
  'sync:paused-all-changed': PausedAllChange;
  'update:progress': UpdateProgress;
}

export type EventName = keyof EventPayloads;
