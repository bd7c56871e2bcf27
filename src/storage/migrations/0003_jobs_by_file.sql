-- Finds the jobs of one manifest row without a scan of the whole queue: the
-- cycle's check for "queued" rows whose job is gone, and the cascade when a
-- row is deleted.
CREATE INDEX idx_sync_jobs_file ON sync_jobs(sync_file_id, state);
