import { useState } from 'react';
import { Pause, PauseCircle, Play } from 'lucide-react';
import { errorMessage } from '../errors';
import { setPausedAll, usePausedAll } from '../pausedAll';

// Pauses or resumes every mapping; `error` receives the agent's refusal.
function usePauseAllAction() {
  const paused = usePausedAll((s) => s.paused);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const toggle = async () => {
    setBusy(true);
    try {
      await setPausedAll(!paused);
      setError('');
    } catch (err) {
      setError(errorMessage(err));
    } finally {
      setBusy(false);
    }
  };
  return { paused, busy, error, toggle };
}

// The header's Pause all / Resume all, the same setting as the tray's "Pause
// All Sync".
export function PauseAllButton() {
  const { paused, busy, error, toggle } = usePauseAllAction();
  return (
    <button
      type="button"
      className="button"
      disabled={busy}
      title={error === '' ? undefined : error}
      onClick={() => void toggle()}
    >
      {paused ? <Play size={16} aria-hidden="true" /> : <Pause size={16} aria-hidden="true" />}
      {paused ? 'Resume all' : 'Pause all'}
    </button>
  );
}

// Shown while every mapping is paused at once, whoever paused it.
export function PausedAllBanner() {
  const { paused, busy, error, toggle } = usePauseAllAction();
  if (!paused) return null;
  return (
    <div className="banner banner-paused" role="status">
      <PauseCircle size={16} aria-hidden="true" />
      <span className="banner-text">
        All sync is paused · หยุดซิงก์ทั้งหมดชั่วคราว
        {error !== '' && <span className="card-error"> · {error}</span>}
      </span>
      <button
        type="button"
        className="button button-primary"
        disabled={busy}
        onClick={() => void toggle()}
      >
        <Play size={14} aria-hidden="true" />
        Resume all
      </button>
    </div>
  );
}
