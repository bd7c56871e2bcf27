import { useEffect, useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { LogOut, Plus } from 'lucide-react';
import { MappingService, SystemService } from '../bridge';
import { MAPPINGS_KEY, signOut } from '../appEvents';
import { clock } from '../clock';
import { lastScanTime, relativeTimeAt } from '../relativeTime';
import { presentOverall, worstMappingState } from '../statusPresentation';
import { useAppStore } from '../store';
import { useToast } from '../toast/toastContext';
import type { AppInfo, Identity, MappingStatus, MappingView } from '../types';
import { Logo, Mascot } from '../components/Brand';
import { StatusChip } from '../components/StatusChip';
import { AddMappingDialog } from './AddMappingDialog';
import { StoreMappingCard } from './MappingCard';
import { useDestinationPaths } from './destinationPath';
import { StartAtLoginSwitch } from '../settings/StartAtLoginSwitch';
import { refreshPausedAll } from '../pausedAll';
import { PauseAllButton, PausedAllBanner } from './PauseAll';

// The latest valid last-scan time over the listed mappings, preferring the
// status received by event over the list's; null when none is known.
export function latestScan(
  mappings: readonly MappingView[],
  statuses: Readonly<Record<number, MappingStatus>>,
): string | null {
  const best = latestScanStatus(mappings, statuses);
  return best === null ? null : best.lastScanAt;
}

// The status holding that time; null when none is known.
function latestScanStatus(
  mappings: readonly MappingView[],
  statuses: Readonly<Record<number, MappingStatus>>,
): MappingStatus | null {
  let best: MappingStatus | null = null;
  let bestAt = 0;
  for (const m of mappings) {
    const shown = statuses[m.id] ?? m.status;
    const at = lastScanTime(shown);
    if (at !== null && (best === null || at > bestAt)) {
      best = shown;
      bestAt = at;
    }
  }
  return best;
}

export function identityLine(identity: Identity | null): string {
  if (identity === null) return '';
  return [identity.fullName, identity.email].filter((part) => part !== '').join(' · ');
}

// The footer's "last full scan" text, or null when no scan is known. Selected
// as a string, so a status event re-renders the footer only when the text
// changes. Like the cards' relative times, it is read again at every store
// update (nothing re-renders on a timer).
function useLastFullScan(list: readonly MappingView[]): string | null {
  return useAppStore((s) => {
    const best = latestScanStatus(list, s.statuses);
    if (best === null) return null;
    const at = relativeTimeAt(lastScanTime(best), clock.now());
    return ` · Last full scan: ${at.en} · สแกนล่าสุด ${at.th}`;
  });
}

const NO_MAPPINGS: readonly MappingView[] = [];

export function DashboardScreen() {
  const queryClient = useQueryClient();
  const { push } = useToast();
  const auth = useAppStore((s) => s.auth);
  const mappings = useQuery({ queryKey: MAPPINGS_KEY, queryFn: MappingService.ListMappings });
  const [identity, setIdentity] = useState<Identity | null>(null);
  const [appInfo, setAppInfo] = useState<AppInfo | null>(null);
  const [signingOut, setSigningOut] = useState(false);
  // Each opening of the add dialog gets a new number; a save only closes the
  // opening it was made in.
  const [addDialog, setAddDialog] = useState({ open: false, opening: 0 });

  useEffect(() => {
    let live = true;
    // Both are decorations: without them the screen simply shows less.
    SystemService.GetIdentity().then(
      (id) => live && setIdentity(id),
      () => undefined,
    );
    SystemService.GetAppInfo().then(
      (info) => live && setAppInfo(info),
      () => undefined,
    );
    void refreshPausedAll();
    return () => {
      live = false;
    };
  }, []);

  // A sign-in lost while this screen is up is announced once; the state
  // found on arrival is not.
  useEffect(
    () =>
      useAppStore.subscribe((s, prev) => {
        if (s.auth.state === 'auth_required' && prev.auth.state !== 'auth_required') {
          push({
            variant: 'error',
            title: 'Signed out',
            body: 'Sign in again to resume syncing · เข้าสู่ระบบอีกครั้งเพื่อซิงก์ต่อ',
          });
        }
      }),
    [push],
  );

  const signOutNow = async () => {
    setSigningOut(true);
    await signOut();
    setSigningOut(false);
  };

  const openAdd = () => setAddDialog((d) => ({ open: true, opening: d.opening + 1 }));
  const closeAdd = () => setAddDialog((d) => ({ ...d, open: false }));
  const created = (opening: number) => {
    void queryClient.invalidateQueries({ queryKey: MAPPINGS_KEY });
    setAddDialog((d) => (d.open && d.opening === opening ? { ...d, open: false } : d));
  };

  const who = identityLine(identity);
  const list = mappings.data ?? NO_MAPPINGS;
  const shown = useDestinationPaths(list);
  const lastScan = useLastFullScan(list);
  // A string, so that a status event renders the header only when it changes.
  const worst = useAppStore((s) =>
    worstMappingState(list.map((m) => (s.statuses[m.id] ?? m.status).state)),
  );

  let body;
  if (mappings.isPending) {
    body = <p className="body-message">Loading mappings…</p>;
  } else if (mappings.isError) {
    body = <p className="body-message">Could not load mappings.</p>;
  } else if (list.length === 0) {
    body = (
      <div className="empty-state">
        <div className="empty-badge">
          <Mascot width={72} />
        </div>
        <h2 className="empty-title">No mappings yet</h2>
        <p className="muted">
          Add one to start syncing a folder to your Tarvel server.
          <br />
          เพิ่มการเชื่อมเพื่อเริ่มซิงก์โฟลเดอร์ของคุณ
        </p>
        <button type="button" className="button button-primary" onClick={openAdd}>
          <Plus size={16} aria-hidden="true" />
          Add mapping
        </button>
      </div>
    );
  } else {
    body = (
      <div className="card-list">
        {shown.map((m) => (
          <StoreMappingCard key={m.id} mapping={m} />
        ))}
      </div>
    );
  }

  return (
    <div className="dashboard-page">
      <header className="dashboard-header">
        <div className="dashboard-heading">
          <div className="heading-row">
            <h1 className="page-title">Sync mappings</h1>
            <StatusChip presentation={presentOverall(auth, worst)} />
          </div>
          {who !== '' && <p className="identity-line">{who}</p>}
        </div>
        <div className="header-actions">
          <button
            type="button"
            className="button"
            disabled={signingOut || auth.state === 'logging_in'}
            onClick={() => void signOutNow()}
          >
            <LogOut size={16} aria-hidden="true" />
            {auth.state === 'auth_required' ? 'Sign in again' : 'Sign out'}
          </button>
          <PauseAllButton />
          <button type="button" className="button button-primary" onClick={openAdd}>
            <Plus size={16} aria-hidden="true" />
            Add mapping
          </button>
        </div>
      </header>
      <main className="dashboard-body">
        <PausedAllBanner />
        {body}
      </main>
      <footer className="dashboard-footer">
        <span className="footer-brand">
          <Logo size={16} />
          <span>
            Tarvel Sync Agent · ระบบซิงก์เอกสาร
            {lastScan}
          </span>
        </span>
        <span className="footer-settings">
          {appInfo !== null && appInfo.headless !== true && appInfo.startAtLogin !== undefined && (
            <StartAtLoginSwitch initial={appInfo.startAtLogin} />
          )}
          {appInfo !== null && appInfo.version !== '' && <span>v{appInfo.version}</span>}
        </span>
      </footer>
      {addDialog.open && (
        <AddMappingDialog
          key={addDialog.opening}
          headless={appInfo?.headless === true}
          onClose={closeAdd}
          onCreated={() => created(addDialog.opening)}
        />
      )}
    </div>
  );
}
