-- Lets a worker find the oldest claimable job of its mapping without sorting
-- every waiting job: one index walk per state.
CREATE INDEX idx_sync_jobs_claim ON sync_jobs(mapping_id, state, created_at, id);
