import { useState } from 'react';
import { useQuery } from '@tanstack/react-query';
import { RotateCw } from 'lucide-react';
import { MappingService } from '../bridge';
import { clock } from '../clock';
import { errorMessage } from '../errors';
import { parseTimestamp, relativeTime } from '../relativeTime';
import type { Problem } from '../types';
import { Dialog } from '../components/Dialog';

interface ProblemsListProps {
  mappingId: number;
  mappingName: string;
  // Changes whenever the mapping's counts do, so that the list follows
  // files failing or going through while it is open.
  refreshKey: string;
  onClose: () => void;
}

// What a problem's state means, with when it is tried again.
function describeState(problem: Problem, now: number): string {
  if (problem.state !== 'retry_wait') return 'Not uploaded';
  const next = parseTimestamp(problem.nextRetryAt);
  const attempts = `${problem.attempts} ${problem.attempts === 1 ? 'attempt' : 'attempts'}`;
  if (next === null || next <= now) return `Retrying soon · ${attempts}`;
  const seconds = Math.ceil((next - now) / 1000);
  const wait = seconds < 60 ? `${seconds} s` : `${Math.ceil(seconds / 60)} min`;
  return `Retrying in ${wait} · ${attempts}`;
}

// The files of one mapping whose upload failed or waits for another
// attempt, each with the reason the server or the agent gave, and Retry for
// one file or for all.
export function ProblemsList({ mappingId, mappingName, refreshKey, onClose }: ProblemsListProps) {
  const listed = useQuery({
    queryKey: ['problems', mappingId, refreshKey],
    queryFn: () => MappingService.ListProblems(mappingId),
  });
  const [retryError, setRetryError] = useState('');
  const [busy, setBusy] = useState(false);
  const problems = listed.data ?? null;
  const error = retryError !== '' ? retryError : listed.error ? errorMessage(listed.error) : '';

  const retry = async (action: () => Promise<void>) => {
    setBusy(true);
    try {
      await action();
      setRetryError('');
      await listed.refetch();
    } catch (err) {
      setRetryError(errorMessage(err));
    } finally {
      setBusy(false);
    }
  };

  const now = clock.now();
  return (
    <Dialog size="wide" title={`Problems · ${mappingName}`} onClose={onClose}>
      {problems === null && error === '' && <p className="dialog-text">Loading…</p>}
      {problems !== null && problems.length === 0 && (
        <p className="dialog-text">Every file has been uploaded or is on its way.</p>
      )}
      {problems !== null && problems.length > 0 && (
        <ul className="problems-list" aria-label="Files not uploaded">
          {problems.map((p) => (
            <li key={`${p.fileId}-${p.state}`} className="problem">
              <div className="problem-text">
                <span className="mono path" title={p.path}>
                  {p.path}
                </span>
                <span className="problem-reason">
                  {p.reason === '' ? 'No reason was recorded.' : p.reason}
                </span>
                <span className="problem-when">
                  {describeState(p, now)}
                  {p.at !== null && ` · ${relativeTime(p.at, now).en}`}
                </span>
              </div>
              <button
                type="button"
                className="button"
                disabled={busy}
                aria-label={`Retry ${p.path}`}
                onClick={() => void retry(() => MappingService.RetryFile(mappingId, p.fileId))}
              >
                <RotateCw size={14} aria-hidden="true" />
                Retry
              </button>
            </li>
          ))}
        </ul>
      )}
      {error !== '' && (
        <p className="card-error" role="alert">
          {error}
        </p>
      )}
      <div className="dialog-footer">
        <button type="button" className="button" onClick={onClose}>
          Close
        </button>
        <button
          type="button"
          className="button button-primary"
          disabled={busy || problems === null || problems.length === 0}
          onClick={() => void retry(() => MappingService.RetryAll(mappingId))}
        >
          <RotateCw size={14} aria-hidden="true" />
          Retry all
        </button>
      </div>
    </Dialog>
  );
}
