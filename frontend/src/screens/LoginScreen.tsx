import { useEffect, useId, useRef, useState, type FormEvent } from 'react';
import { Copy, Globe, TriangleAlert } from 'lucide-react';
import { AuthService, SystemService } from '../bridge';
import { useAppStore } from '../store';
import { Logo, Mascot } from '../components/Brand';
import { errorMessage } from '../errors';

// The development server on this computer, used when the agent knows no
// server yet.
export const DEFAULT_SERVER_URL = 'http://127.0.0.1:8080';

export function LoginScreen() {
  const storedServerUrl = useAppStore((s) => s.auth.serverUrl);
  const signInUrl = useAppStore((s) =>
    s.auth.state === 'logging_in' ? (s.auth.signInUrl ?? '') : '',
  );
  const [serverUrl, setServerUrl] = useState(storedServerUrl);
  const [version, setVersion] = useState('');
  // In a browser tab (no window of the agent's own) the address can open a tab.
  const [inBrowser, setInBrowser] = useState(false);
  const [error, setError] = useState('');
  // A sign-in runs: started here, in an earlier load of this page or in
  // another window.
  const [waiting, setWaiting] = useState(() => useAppStore.getState().auth.state === 'logging_in');
  const [cancelling, setCancelling] = useState(false);
  const edited = useRef(storedServerUrl !== '');
  // A sign-in is followed here, and the agent has reported it running.
  const started = useRef(waiting);
  const sawLoggingIn = useRef(waiting);
  // The user ended it here: its end is no failure to show.
  const cancelledHere = useRef(false);
  const fieldId = useId();

  useEffect(() => {
    let live = true;
    const fallback = (url: string) => {
      if (!live || edited.current) return;
      setServerUrl(url === '' ? DEFAULT_SERVER_URL : url);
    };
    SystemService.GetAppInfo().then(
      (info) => {
        if (live) {
          setVersion(info.version);
          setInBrowser(info.headless === true);
        }
        fallback(info.serverUrl);
      },
      () => fallback(''),
    );
    return () => {
      live = false;
    };
  }, []);

  // Every stored auth change is seen here, even several within one render,
  // so that a quick logging_in → logged_out is not missed.
  useEffect(
    () =>
      useAppStore.subscribe((s, prev) => {
        if (s.auth === prev.auth) return;
        if (s.auth.state === 'logging_in') {
          if (!started.current) setError('');
          started.current = true;
          sawLoggingIn.current = true;
          setWaiting(true);
          if (s.auth.serverUrl !== '') setServerUrl(s.auth.serverUrl);
          return;
        }
        if (!started.current || !sawLoggingIn.current) return;
        started.current = false;
        sawLoggingIn.current = false;
        setWaiting(false);
        setCancelling(false);
        const cancelled = cancelledHere.current;
        cancelledHere.current = false;
        if (s.auth.state !== 'logged_in' && !cancelled) {
          setError(s.auth.detail || 'Sign-in failed.');
        }
      }),
    [],
  );

  const blank = serverUrl.trim() === '';

  const onSubmit = async (ev: FormEvent) => {
    ev.preventDefault();
    if (waiting || blank) return;
    setError('');
    started.current = true;
    sawLoggingIn.current = false;
    cancelledHere.current = false;
    setWaiting(true);
    try {
      await AuthService.BeginLogin(serverUrl);
    } catch (err) {
      const cancelled = cancelledHere.current;
      started.current = false;
      sawLoggingIn.current = false;
      cancelledHere.current = false;
      setWaiting(false);
      setCancelling(false);
      if (!cancelled) setError(errorMessage(err));
    }
  };

  const onCancel = async () => {
    cancelledHere.current = true;
    setCancelling(true);
    try {
      await AuthService.CancelLogin();
      // The state it left, in case its event is slow or the stream is down.
      useAppStore.getState().setAuth(await AuthService.GetAuthState());
    } catch (err) {
      cancelledHere.current = false;
      setCancelling(false);
      setError(errorMessage(err));
    }
  };

  return (
    <main className="signin-page">
      <div className="signin-card">
        <header className="signin-header">
          <Mascot width={104} />
          <h1 className="signin-title">Tarvel Sync Agent</h1>
          <p className="signin-subtitle">
            Sign in to connect this device to your server · เชื่อมต่ออุปกรณ์นี้กับเซิร์ฟเวอร์
          </p>
        </header>
        <form className="signin-body" onSubmit={onSubmit}>
          <label className="field-label" htmlFor={fieldId}>
            Server URL <span className="thai">· ที่อยู่เซิร์ฟเวอร์</span>
          </label>
          <input
            id={fieldId}
            className="input mono"
            type="text"
            inputMode="url"
            autoComplete="url"
            spellCheck={false}
            placeholder="https://docs.example.com"
            value={serverUrl}
            disabled={waiting}
            onChange={(ev) => {
              edited.current = true;
              setServerUrl(ev.target.value);
            }}
          />
          {error !== '' && (
            <p className="error-line" role="alert">
              <TriangleAlert size={16} aria-hidden="true" />
              <span>{error}</span>
            </p>
          )}
          {waiting && error === '' && (
            <p className="waiting-line" role="status">
              Waiting for the browser… · รอเบราว์เซอร์
            </p>
          )}
          {waiting && signInUrl !== '' && <SignInAddress url={signInUrl} canOpen={inBrowser} />}
          <button
            type="submit"
            className="button button-primary button-block"
            disabled={waiting || blank}
          >
            <Globe size={16} aria-hidden="true" />
            {waiting ? 'Waiting for browser…' : 'Sign in with browser'}
          </button>
          {waiting && (
            <button
              type="button"
              className="button button-block signin-cancel"
              disabled={cancelling}
              onClick={() => void onCancel()}
            >
              {cancelling ? 'Cancelling…' : 'Cancel sign-in'}
            </button>
          )}
          <p className="hint">You'll be redirected to your organization's sign-in page.</p>
        </form>
        <footer className="signin-footer">
          <span className="footer-brand">
            <Logo size={16} />
            <span>© Tarvel</span>
          </span>
          {version !== '' && <span>v{version}</span>}
        </footer>
      </div>
    </main>
  );
}

// The address the browser was sent to, for when no browser came up (or it
// came up on another screen): open it, or copy it into one.
function SignInAddress({ url, canOpen }: { url: string; canOpen: boolean }) {
  const fieldId = useId();
  const input = useRef<HTMLInputElement>(null);
  const [copied, setCopied] = useState<'no' | 'yes' | 'select'>('no');

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(url);
      setCopied('yes');
    } catch {
      // No clipboard access here: leave the address selected for Ctrl+C.
      input.current?.select();
      setCopied('select');
    }
  };

  return (
    <div className="signin-address">
      <label className="field-label" htmlFor={fieldId}>
        No browser? Open this address to sign in:
      </label>
      <div className="input-row">
        <input
          id={fieldId}
          ref={input}
          className="input mono"
          type="text"
          readOnly
          spellCheck={false}
          value={url}
          onFocus={(ev) => ev.target.select()}
        />
        <button type="button" className="button" onClick={() => void copy()}>
          <Copy size={14} aria-hidden="true" />
          {copied === 'yes' ? 'Copied' : 'Copy'}
        </button>
      </div>
      {copied === 'select' && <p className="hint-left">Press Ctrl+C to copy the address.</p>}
      {canOpen && (
        <a className="signin-open" href={url} target="_blank" rel="noreferrer">
          Open in a new tab
        </a>
      )}
    </div>
  );
}
