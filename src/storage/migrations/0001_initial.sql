CREATE TABLE app_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE sync_mappings (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  source_path TEXT NOT NULL,
  directory_id INTEGER NOT NULL,
  remote_folder_name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  paused INTEGER NOT NULL DEFAULT 0,
  include_patterns_json TEXT NOT NULL DEFAULT '["**/*"]',
  exclude_patterns_json TEXT NOT NULL DEFAULT '[]',
  scan_interval_seconds INTEGER NOT NULL DEFAULT 120,
  stable_file_seconds INTEGER NOT NULL DEFAULT 30,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE sync_files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  mapping_id INTEGER NOT NULL REFERENCES sync_mappings(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  normalized_path TEXT NOT NULL,
  source_size INTEGER NOT NULL,
  source_modified_ns INTEGER NOT NULL,
  source_checksum TEXT,
  remote_document_id INTEGER,
  remote_file_id INTEGER,
  status TEXT NOT NULL,
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  stable_since TEXT,
  last_synced_at TEXT,
  missing_since TEXT,
  last_error TEXT,
  UNIQUE (mapping_id, normalized_path)
);

CREATE TABLE sync_jobs (
  id TEXT PRIMARY KEY,
  mapping_id INTEGER NOT NULL REFERENCES sync_mappings(id) ON DELETE CASCADE,
  sync_file_id INTEGER NOT NULL REFERENCES sync_files(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  operation TEXT NOT NULL,
  state TEXT NOT NULL,
  idempotency_key TEXT NOT NULL UNIQUE,
  expected_size INTEGER NOT NULL,
  expected_sha256 TEXT NOT NULL,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  next_retry_at TEXT,
  lease_owner TEXT,
  lease_expires_at TEXT,
  last_error_code TEXT,
  last_error_message TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  completed_at TEXT
);

CREATE INDEX idx_sync_jobs_ready ON sync_jobs(state, next_retry_at);
CREATE INDEX idx_sync_files_mapping_status ON sync_files(mapping_id, status);
