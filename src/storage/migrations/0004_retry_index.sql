-- The state index was rewritten by every claim and every outcome (an entry
-- out, an entry in) and served only queries that can walk the claim index
-- mapping by mapping instead. Jobs waiting for a retry get an index of their
-- own, which claims and outcomes of other jobs never touch.
DROP INDEX idx_sync_jobs_ready;
CREATE INDEX idx_sync_jobs_retry ON sync_jobs(mapping_id, next_retry_at)
  WHERE state = 'retry_wait';
