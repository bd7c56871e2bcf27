import { useEffect, useId, useRef, useState, type FormEvent } from 'react';
import { Globe, TriangleAlert } from 'lucide-react';
import { AuthService, SystemService } from '../bridge';
import { useAppStore } from '../store';
import { Logo, Mascot } from '../components/Brand';
import { errorMessage } from '../errors';

// The development server on this computer, used when the agent knows no
// server yet.
export const DEFAULT_SERVER_URL = 'http://127.0.0.1:8080';

export function LoginScreen() {
  const storedServerUrl = useAppStore((s) => s.auth.serverUrl);
  const [serverUrl, setServerUrl] = useState(storedServerUrl);
  const [version, setVersion] = useState('');
  const [error, setError] = useState('');
  const [waiting, setWaiting] = useState(false);
  const edited = useRef(storedServerUrl !== '');
  // A sign-in has been started here, and the agent has reported it running.
  const started = useRef(false);
  const sawLoggingIn = useRef(false);
  const fieldId = useId();

  useEffect(() => {
    let live = true;
    const fallback = (url: string) => {
      if (!live || edited.current) return;
      setServerUrl(url === '' ? DEFAULT_SERVER_URL : url);
    };
    SystemService.GetAppInfo().then(
      (info) => {
        if (live) setVersion(info.version);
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
        if (!started.current || s.auth === prev.auth) return;
        if (s.auth.state === 'logging_in') {
          sawLoggingIn.current = true;
          return;
        }
        if (!sawLoggingIn.current) return;
        started.current = false;
        sawLoggingIn.current = false;
        setWaiting(false);
        if (s.auth.state !== 'logged_in') setError(s.auth.detail || 'Sign-in failed.');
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
    setWaiting(true);
    try {
      await AuthService.BeginLogin(serverUrl);
    } catch (err) {
      started.current = false;
      sawLoggingIn.current = false;
      setWaiting(false);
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
          <button
            type="submit"
            className="button button-primary button-block"
            disabled={waiting || blank}
          >
            <Globe size={16} aria-hidden="true" />
            {waiting ? 'Waiting for browser…' : 'Sign in with browser'}
          </button>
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
