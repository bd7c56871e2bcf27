import { useEffect, useState } from 'react';
import { openEventStream, type EventStreamFetch } from '../bridge';
import type { UpdateProgress } from '../types';
import { Logo } from '../components/Brand';
import { ProgressBar } from '../components/ProgressBar';

const NOTHING_YET: UpdateProgress = { version: '', percent: 0, failed: false };

// The update window: nothing but the installer's progress, fed by the
// "update:progress" events alone.
export function UpdatingScreen({ fetchEvents }: { fetchEvents?: EventStreamFetch }) {
  const [progress, setProgress] = useState<UpdateProgress>(NOTHING_YET);

  useEffect(
    () =>
      openEventStream({
        names: ['update:progress'],
        fetchEvents,
        onEvent: (event) => setProgress(event.payload),
      }),
    [fetchEvents],
  );

  const heading = progress.failed ? 'Update failed' : 'Updating Tarvel Sync Agent';
  return (
    <main className="updating-page">
      <div className="updating-card">
        <Logo size={48} />
        <h1 className="updating-title">{heading}</h1>
        {progress.version !== '' && <p className="muted">Version {progress.version}</p>}
        <ProgressBar
          percent={progress.percent}
          label={heading}
          tone={progress.failed ? 'danger' : 'info'}
        />
        <p className="muted small">This only takes a moment.</p>
      </div>
    </main>
  );
}
