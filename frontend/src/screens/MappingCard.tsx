import { memo, useEffect, useId, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import {
  ArrowRight,
  Folder,
  Info,
  LogIn,
  Pause,
  Play,
  RefreshCw,
  Trash2,
  TriangleAlert,
} from 'lucide-react';
import { MappingService } from '../bridge';
import { MAPPINGS_KEY, signOut } from '../appEvents';
import { errorMessage } from '../errors';
import { clock } from '../clock';
import { lastScanTime, relativeTimeAt } from '../relativeTime';
import { explainStatus, presentMappingState, type StatusAction } from '../statusPresentation';
import { setPausedAll, usePausedAll } from '../pausedAll';
import { useAppStore } from '../store';
import { useToast } from '../toast/toastContext';
import type { MappingStatus, MappingView } from '../types';
import {
  advance,
  bytesInFlight,
  describeProgress,
  initialTracker,
  requestScan,
  type ProgressView,
} from '../uploadProgress';
import { Dialog } from '../components/Dialog';
import { ProgressBar } from '../components/ProgressBar';
import { StatusChip } from '../components/StatusChip';
import { ProblemsList } from './ProblemsList';

interface MappingCardProps {
  mapping: MappingView;
  // The store's status for this mapping when one has arrived, else the list's.
  status: MappingStatus;
}

type Busy = 'pause' | 'scan' | 'delete' | 'signIn';

// The card's upload progress, and the toasts raised as its statuses change.
// Apart from the rest of the card, so that a progress update renders only
// this part.
function UploadProgress({
  status,
  name,
  destination,
  scanRequests,
}: {
  status: MappingStatus;
  name: string;
  destination: string;
  // How often the user pressed Scan now; each press is reported at the end
  // of the scan even when it uploaded nothing.
  scanRequests: number;
}) {
  const { push } = useToast();
  const tracker = useRef(initialTracker);
  const [shown, setShown] = useState<ProgressView | null>(null);

  useEffect(() => {
    if (scanRequests > 0) tracker.current = requestScan(tracker.current);
  }, [scanRequests]);

  useEffect(() => {
    const step = advance(tracker.current, status, { name, destination });
    tracker.current = step.tracker;
    // The tracker lives in a ref for the comparisons; what it shows, with the
    // bytes of the same status, goes to state to render.
    setShown(describeProgress(step.tracker.progress, bytesInFlight(status)));
    if (step.toast !== null) push(step.toast);
  }, [status, name, destination, push]);

  if (shown === null) return null;
  return (
    <div className="upload-progress">
      <div className="upload-progress-row">
        <span>{shown.label}</span>
        <span>{shown.percent}%</span>
      </div>
      <ProgressBar percent={shown.percent} label={shown.label} />
      {shown.bytes !== null && (
        <div className="upload-progress-row">
          <span>{shown.bytes}</span>
        </div>
      )}
    </div>
  );
}

// The card as the mappings screen shows it: subscribed to its own mapping's
// status only, so an event for one mapping renders one card.
export const StoreMappingCard = memo(function StoreMappingCard({
  mapping,
}: {
  mapping: MappingView;
}) {
  const received = useAppStore((s) => s.statuses[mapping.id]);
  return <MappingCard mapping={mapping} status={received ?? mapping.status} />;
});

// Memoised: it renders again only for a new mapping record or status (each
// status still reaches the tracking effect below) or its own state.
export const MappingCard = memo(function MappingCard({ mapping, status }: MappingCardProps) {
  const queryClient = useQueryClient();
  const nameId = useId();
  const [error, setError] = useState('');
  const [busy, setBusy] = useState<Record<Busy, boolean>>({
    pause: false,
    scan: false,
    delete: false,
    signIn: false,
  });
  const [confirming, setConfirming] = useState(false);
  const [showingProblems, setShowingProblems] = useState(false);
  const [scanRequests, setScanRequests] = useState(0);

  // When the shown error arrived: a scan that the engine finished with the
  // server reachable after it shows the server is back, and the error goes.
  const errorAt = useRef(0);
  const scanned = Date.parse(status.lastScanAt);
  const working = status.state === 'idle' || status.state === 'syncing';
  useEffect(() => {
    if (working && scanned > errorAt.current) setError('');
  }, [working, scanned]);

  const run = async (which: Busy, action: () => Promise<void>, after?: () => void) => {
    setBusy((b) => ({ ...b, [which]: true }));
    try {
      await action();
      setError('');
      after?.();
    } catch (err) {
      errorAt.current = clock.now();
      setError(errorMessage(err));
    } finally {
      setBusy((b) => ({ ...b, [which]: false }));
    }
  };

  const reread = () => void queryClient.invalidateQueries({ queryKey: MAPPINGS_KEY });

  // Paused by the mapping's own switch or by the pause of every mapping, the
  // card offers to resume: its own switch first, else everything, as that
  // is the only pause left holding it.
  const pausedAll = usePausedAll((s) => s.paused);
  const pausedHere = mapping.paused || pausedAll;
  const togglePause = () => {
    if (mapping.paused || !pausedAll) {
      return run('pause', () => MappingService.SetPaused(mapping.id, !mapping.paused), reread);
    }
    return run('pause', () => setPausedAll(false));
  };
  const scanNow = () => {
    setScanRequests((n) => n + 1);
    return run('scan', () => MappingService.ScanNow(mapping.id));
  };
  // Signing out leads to the sign-in screen; a failed sign-out changes
  // nothing, and the button may simply be pressed again.
  const signInAgain = () => run('signIn', () => signOut().then(() => undefined));
  const confirmDelete = () =>
    run(
      'delete',
      () => MappingService.DeleteMapping(mapping.id),
      () => {
        setConfirming(false);
        reread();
      },
    );

  // Relative times are read when something renders (nothing re-renders on a
  // timer). A status event for any mapping used to re-render every card and so
  // refreshed this text; reading it again at every store update keeps that,
  // and the card renders only when the text it shows has changed.
  const scannedAt = lastScanTime(status);
  const lastScan = useAppStore(() => relativeTimeAt(scannedAt, clock.now()).en);
  const failed = status.failedFiles;
  const explained = explainStatus(status);
  // The button that helps with the state, if it is one of the card's own.
  const helps = (action: StatusAction) => (explained?.action === action ? ' button-primary' : '');

  return (
    <article className="card mapping-card" aria-labelledby={nameId}>
      <div className="card-top">
        <span className="icon-tile" aria-hidden="true">
          <Folder size={18} />
        </span>
        <h3 id={nameId} className="card-name">
          {mapping.name}
        </h3>
        <StatusChip presentation={presentMappingState(status.state)} />
      </div>
      <div className="card-route">
        <span className="mono path" title={mapping.sourcePath}>
          {mapping.sourcePath}
        </span>
        <ArrowRight size={14} className="route-arrow" aria-label="to" />
        <span className="destination">{mapping.remoteFolderName}</span>
      </div>
      <UploadProgress
        status={status}
        name={mapping.name}
        destination={mapping.remoteFolderName}
        scanRequests={scanRequests}
      />
      {explained !== null && (
        <div className="status-detail" role="note">
          <Info size={16} aria-hidden="true" />
          <span>{explained.text}</span>
          {explained.action === 'sign_in' && (
            <button
              type="button"
              className="button button-primary"
              disabled={busy.signIn}
              onClick={signInAgain}
            >
              <LogIn size={14} aria-hidden="true" />
              Sign in again
            </button>
          )}
        </div>
      )}
      {failed > 0 && (
        <div className="banner banner-danger">
          <TriangleAlert size={16} aria-hidden="true" />
          <span>
            {failed} file(s) failed · อัปโหลดไม่สำเร็จ {failed} ไฟล์
          </span>
          <button type="button" className="button" onClick={() => setShowingProblems(true)}>
            Show files
          </button>
        </div>
      )}
      {showingProblems && (
        <ProblemsList
          mappingId={mapping.id}
          mappingName={mapping.name}
          refreshKey={`${status.pendingFiles}/${failed}`}
          onClose={() => setShowingProblems(false)}
        />
      )}
      {error !== '' && (
        <p className="card-error" role="alert">
          {error}
        </p>
      )}
      <div className="card-bottom">
        <span className="card-counts">
          {status.pendingFiles} pending · {failed} failed · Last scan {lastScan}
        </span>
        <div className="card-actions">
          <button
            type="button"
            className="button"
            disabled={busy.pause}
            title={
              pausedAll && !mapping.paused
                ? 'All sync is paused: this resumes every mapping'
                : undefined
            }
            onClick={() => void togglePause()}
          >
            {pausedHere ? (
              <Play size={14} aria-hidden="true" />
            ) : (
              <Pause size={14} aria-hidden="true" />
            )}
            {pausedHere ? 'Resume' : 'Pause'}
          </button>
          <button
            type="button"
            className={`button${helps('scan')}`}
            disabled={busy.scan}
            onClick={scanNow}
          >
            <RefreshCw size={14} aria-hidden="true" />
            Scan now
          </button>
          <button
            type="button"
            className={`button ${helps('delete') === '' ? 'button-danger-outline' : 'button-destructive'}`}
            onClick={() => setConfirming(true)}
          >
            <Trash2 size={14} aria-hidden="true" />
            Delete
          </button>
        </div>
      </div>
      {confirming && (
        <Dialog
          size="narrow"
          title={`Delete mapping “${mapping.name}”?`}
          onClose={() => setConfirming(false)}
        >
          <p className="dialog-text">
            Syncing stops immediately. Files already uploaded stay on the server.{' '}
            ไฟล์ที่อัปโหลดแล้วจะไม่ถูกลบ
          </p>
          <div className="dialog-footer">
            <button type="button" className="button" onClick={() => setConfirming(false)}>
              Cancel
            </button>
            <button
              type="button"
              className="button button-destructive"
              disabled={busy.delete}
              onClick={confirmDelete}
            >
              Delete
            </button>
          </div>
        </Dialog>
      )}
    </article>
  );
});
