import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { AuthService, SystemService } from '../bridge';
import { resetAppStore, useAppStore } from '../store';
import { deferred } from '../test/render';
import type { AppInfo } from '../types';
import { DEFAULT_SERVER_URL, LoginScreen } from './LoginScreen';

const INFO: AppInfo = {
  version: '1.4.2',
  serverUrl: 'https://saved.example.com',
  deviceId: 'd',
  platform: 'linux',
};

const field = () => screen.getByLabelText('Server URL · ที่อยู่เซิร์ฟเวอร์');
const button = () =>
  screen.getByRole('button', { name: /Sign in with browser|Waiting for browser…/ });
const setAuth = (state: string, detail = '') =>
  act(() => useAppStore.getState().setAuth({ state, serverUrl: 'https://x', detail }));

describe('LoginScreen', () => {
  beforeEach(() => {
    resetAppStore();
  });
  afterEach(() => {
    resetAppStore();
  });

  it('shows the header, hint and version', async () => {
    vi.spyOn(SystemService, 'GetAppInfo').mockResolvedValue(INFO);
    render(<LoginScreen />);
    expect(screen.getByRole('heading', { name: 'Tarvel Sync Agent' })).toBeInTheDocument();
    expect(
      screen.getByText('Sign in to connect this device to your server · เชื่อมต่ออุปกรณ์นี้กับเซิร์ฟเวอร์'),
    ).toBeInTheDocument();
    expect(
      screen.getByText("You'll be redirected to your organization's sign-in page."),
    ).toBeInTheDocument();
    expect(field()).toHaveAttribute('placeholder', 'https://docs.example.com');
    expect(await screen.findByText('v1.4.2')).toBeInTheDocument();
  });

  it.each([
    ['the stored server', 'https://stored.example.com', INFO, 'https://stored.example.com'],
    ['the agent’s server', '', INFO, 'https://saved.example.com'],
    ['the default when the agent has none', '', { ...INFO, serverUrl: '' }, DEFAULT_SERVER_URL],
    ['the default when the agent does not answer', '', null, DEFAULT_SERVER_URL],
  ])('starts with %s', async (_what, stored, info, expected) => {
    useAppStore.getState().setAuth({ state: 'logged_out', serverUrl: stored, detail: '' });
    const get = vi.spyOn(SystemService, 'GetAppInfo');
    if (info === null) get.mockRejectedValue(new Error('no'));
    else get.mockResolvedValue(info);
    render(<LoginScreen />);
    await waitFor(() => expect(field()).toHaveValue(expected));
    expect(DEFAULT_SERVER_URL).toBe('http://127.0.0.1:8080');
  });

  it('does not replace what the user typed before the agent answered', async () => {
    const info = deferred<AppInfo>();
    vi.spyOn(SystemService, 'GetAppInfo').mockReturnValue(info.promise);
    render(<LoginScreen />);
    fireEvent.change(field(), { target: { value: 'https://mine.example.com' } });
    await act(async () => info.resolve(INFO));
    expect(field()).toHaveValue('https://mine.example.com');
  });

  it.each([[''], ['   '], ['\t ']])(
    'keeps the button disabled for the blank address %j',
    async (blank) => {
      vi.spyOn(SystemService, 'GetAppInfo').mockResolvedValue(INFO);
      const begin = vi.spyOn(AuthService, 'BeginLogin');
      render(<LoginScreen />);
      await waitFor(() => expect(field()).toHaveValue(INFO.serverUrl));
      fireEvent.change(field(), { target: { value: blank } });
      expect(button()).toBeDisabled();
      fireEvent.submit(field());
      expect(begin).not.toHaveBeenCalled();
    },
  );

  async function startSignIn(typed = ' https://docs.example.com ') {
    vi.spyOn(SystemService, 'GetAppInfo').mockResolvedValue(INFO);
    const begin = vi.spyOn(AuthService, 'BeginLogin').mockResolvedValue(undefined);
    render(<LoginScreen />);
    await waitFor(() => expect(field()).toHaveValue(INFO.serverUrl));
    fireEvent.change(field(), { target: { value: typed } });
    fireEvent.click(button());
    await waitFor(() => expect(begin).toHaveBeenCalledTimes(1));
    return begin;
  }

  it('signs in with the text as typed and waits for the browser', async () => {
    const begin = await startSignIn();
    expect(begin).toHaveBeenCalledWith(' https://docs.example.com ');
    expect(button()).toHaveTextContent('Waiting for browser…');
    expect(button()).toBeDisabled();
    expect(field()).toBeDisabled();
    expect(screen.getByText('Waiting for the browser… · รอเบราว์เซอร์')).toBeInTheDocument();
  });

  it.each([
    ['logged_out', '', 'Sign-in failed.'],
    ['logged_out', 'The browser sign-in was cancelled.', 'The browser sign-in was cancelled.'],
    ['auth_required', 'access_denied: no', 'access_denied: no'],
  ])('a sign-in that ends in %s with detail %j shows %j', async (state, detail, shown) => {
    await startSignIn();
    setAuth('logging_in');
    expect(button()).toBeDisabled();
    setAuth(state, detail);
    expect(screen.getByRole('alert')).toHaveTextContent(shown);
    expect(button()).toHaveTextContent('Sign in with browser');
    expect(button()).toBeEnabled();
    expect(field()).toBeEnabled();
    expect(screen.queryByText('Waiting for the browser… · รอเบราว์เซอร์')).not.toBeInTheDocument();
  });

  it('a sign-in that succeeds shows no error', async () => {
    await startSignIn();
    setAuth('logging_in');
    setAuth('logged_in');
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(button()).toHaveTextContent('Sign in with browser');
  });

  it('keeps waiting until the agent has reported the sign-in running', async () => {
    await startSignIn();
    // A state from before the sign-in began is not its end.
    setAuth('logged_out', 'old');
    expect(button()).toHaveTextContent('Waiting for browser…');
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('a rejected start shows its message and enables the button at once', async () => {
    vi.spyOn(SystemService, 'GetAppInfo').mockResolvedValue(INFO);
    vi.spyOn(AuthService, 'BeginLogin').mockRejectedValue(
      new Error('server address must use https'),
    );
    render(<LoginScreen />);
    await waitFor(() => expect(field()).toHaveValue(INFO.serverUrl));
    fireEvent.click(button());
    expect(await screen.findByRole('alert')).toHaveTextContent('server address must use https');
    expect(button()).toBeEnabled();
    expect(button()).toHaveTextContent('Sign in with browser');
    // The marks are gone too: a later logged_out is not this sign-in's end.
    setAuth('logged_out', 'other');
    expect(screen.getByRole('alert')).toHaveTextContent('server address must use https');
  });

  it('clears the previous error when signing in again', async () => {
    await startSignIn();
    setAuth('logging_in');
    setAuth('logged_out');
    expect(screen.getByRole('alert')).toHaveTextContent('Sign-in failed.');
    fireEvent.click(button());
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(screen.getByText('Waiting for the browser… · รอเบราว์เซอร์')).toBeInTheDocument();
  });

  describe('while a sign-in runs', () => {
    const URL_SENT =
      'https://docs.example.com/oauth/authorize?client_id=tarvel-sync-agent&state=s1';
    const running = { state: 'logging_in', serverUrl: 'https://docs.example.com', detail: '' };
    const address = () => screen.getByLabelText('No browser? Open this address to sign in:');
    const cancel = () => screen.getByRole('button', { name: /Cancel sign-in|Cancelling…/ });

    it.each([
      ['in a window', false, false],
      ['in a browser tab', true, true],
    ])(
      'a page loaded %s during it shows the waiting state, the address and Cancel',
      async (_where, headless, link) => {
        useAppStore.getState().setAuth({ ...running, signInUrl: URL_SENT });
        vi.spyOn(SystemService, 'GetAppInfo').mockResolvedValue({ ...INFO, headless });
        render(<LoginScreen />);
        expect(await screen.findByText('v1.4.2')).toBeInTheDocument();
        expect(button()).toHaveTextContent('Waiting for browser…');
        expect(button()).toBeDisabled();
        expect(field()).toBeDisabled();
        expect(field()).toHaveValue('https://docs.example.com');
        expect(address()).toHaveValue(URL_SENT);
        expect(address()).toHaveAttribute('readonly');
        expect(cancel()).toBeEnabled();
        expect(screen.queryByRole('link', { name: 'Open in a new tab' }) !== null).toBe(link);
        // Its end is this page's to show.
        setAuth('logged_out', 'sign-in timed out waiting for the browser');
        expect(screen.getByRole('alert')).toHaveTextContent(
          'sign-in timed out waiting for the browser',
        );
        expect(button()).toHaveTextContent('Sign in with browser');
        expect(screen.queryByRole('button', { name: 'Cancel sign-in' })).not.toBeInTheDocument();
      },
    );

    it('shows no address before the agent has one, and no Cancel at rest', async () => {
      vi.spyOn(SystemService, 'GetAppInfo').mockResolvedValue(INFO);
      render(<LoginScreen />);
      await screen.findByText('v1.4.2');
      expect(screen.queryByRole('button', { name: 'Cancel sign-in' })).not.toBeInTheDocument();
      act(() => useAppStore.getState().setAuth(running));
      expect(cancel()).toBeInTheDocument();
      expect(
        screen.queryByLabelText('No browser? Open this address to sign in:'),
      ).not.toBeInTheDocument();
      act(() => useAppStore.getState().setAuth({ ...running, signInUrl: URL_SENT }));
      expect(address()).toHaveValue(URL_SENT);
    });

    it('Cancel ends it, reads the state it left and shows no error', async () => {
      useAppStore.getState().setAuth({ ...running, signInUrl: URL_SENT });
      vi.spyOn(SystemService, 'GetAppInfo').mockResolvedValue(INFO);
      const done = deferred<undefined>();
      const cancelLogin = vi.spyOn(AuthService, 'CancelLogin').mockReturnValue(done.promise);
      const ended = {
        state: 'logged_out',
        serverUrl: 'https://docs.example.com',
        detail: 'sign-in cancelled',
      };
      const getState = vi.spyOn(AuthService, 'GetAuthState').mockResolvedValue(ended);
      render(<LoginScreen />);
      fireEvent.click(cancel());
      expect(cancelLogin).toHaveBeenCalledTimes(1);
      expect(cancel()).toHaveTextContent('Cancelling…');
      expect(cancel()).toBeDisabled();
      await act(async () => done.resolve(undefined));
      await waitFor(() => expect(getState).toHaveBeenCalledTimes(1));
      await waitFor(() => expect(button()).toHaveTextContent('Sign in with browser'));
      expect(useAppStore.getState().auth).toEqual(ended);
      expect(screen.queryByRole('alert')).not.toBeInTheDocument();
      expect(field()).toBeEnabled();
      expect(screen.queryByRole('button', { name: 'Cancel sign-in' })).not.toBeInTheDocument();
    });

    it('a failed Cancel shows why and keeps waiting', async () => {
      useAppStore.getState().setAuth({ ...running, signInUrl: URL_SENT });
      vi.spyOn(SystemService, 'GetAppInfo').mockResolvedValue(INFO);
      vi.spyOn(AuthService, 'CancelLogin').mockRejectedValue(
        new Error('Could not reach the agent: Failed to fetch'),
      );
      render(<LoginScreen />);
      fireEvent.click(cancel());
      expect(await screen.findByRole('alert')).toHaveTextContent(
        'Could not reach the agent: Failed to fetch',
      );
      expect(cancel()).toBeEnabled();
      expect(button()).toHaveTextContent('Waiting for browser…');
    });

    it.each([
      ['copies the address', true, 'Copied', false],
      ['selects it for Ctrl+C without a clipboard', false, 'Copy', true],
    ])('Copy %s', async (_what, clipboardWorks, label, selectHint) => {
      useAppStore.getState().setAuth({ ...running, signInUrl: URL_SENT });
      vi.spyOn(SystemService, 'GetAppInfo').mockResolvedValue(INFO);
      const writeText = vi.fn((_text: string) =>
        clipboardWorks ? Promise.resolve() : Promise.reject(new Error('denied')),
      );
      Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
      render(<LoginScreen />);
      fireEvent.click(screen.getByRole('button', { name: 'Copy' }));
      expect(writeText).toHaveBeenCalledWith(URL_SENT);
      await waitFor(() =>
        expect(
          screen.queryByText('Press Ctrl+C to copy the address.') !== null ||
            screen.queryByRole('button', { name: 'Copied' }) !== null,
        ).toBe(true),
      );
      expect(screen.getByRole('button', { name: label })).toBeInTheDocument();
      expect(screen.queryByText('Press Ctrl+C to copy the address.') !== null).toBe(selectHint);
    });

    it('a sign-in started in another window turns this page into the waiting one', async () => {
      vi.spyOn(SystemService, 'GetAppInfo').mockResolvedValue(INFO);
      render(<LoginScreen />);
      await screen.findByText('v1.4.2');
      act(() => useAppStore.getState().setAuth({ ...running, signInUrl: URL_SENT }));
      expect(button()).toHaveTextContent('Waiting for browser…');
      expect(field()).toHaveValue('https://docs.example.com');
      setAuth('logged_in');
      expect(screen.queryByRole('alert')).not.toBeInTheDocument();
      expect(button()).toHaveTextContent('Sign in with browser');
    });
  });
});
