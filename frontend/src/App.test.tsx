import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { AuthService, MappingService, SystemService } from './bridge';
import { App, createQueryClient } from './App';
import { resetAppStore, useAppStore } from './store';
import { deferred } from './test/render';
import type { AuthState } from './types';

const auth = (state: string, detail = ''): AuthState => ({
  state,
  serverUrl: 'https://docs.example.com',
  detail,
});

function startAt(hash: string) {
  window.history.replaceState(null, '', hash === '' ? '/' : `/${hash}`);
}

// The sign-in screen, at rest or waiting for a sign-in that runs.
const onSignIn = () =>
  screen.findByRole('button', { name: /^(Sign in with browser|Waiting for browser…)$/ });
const onMappings = () => screen.findByRole('heading', { name: 'Sync mappings' });

describe('App', () => {
  beforeEach(() => {
    resetAppStore();
    vi.spyOn(SystemService, 'GetAppInfo').mockResolvedValue({
      version: '1.0.0',
      serverUrl: '',
      deviceId: 'd',
      platform: 'linux',
    });
    vi.spyOn(SystemService, 'GetIdentity').mockResolvedValue({ fullName: '', email: '' });
    vi.spyOn(MappingService, 'ListMappings').mockResolvedValue([]);
  });
  afterEach(() => {
    startAt('');
  });

  it('shows only "Loading…" until the auth state is known', async () => {
    const answer = deferred<AuthState>();
    vi.spyOn(AuthService, 'GetAuthState').mockReturnValue(answer.promise);
    startAt('#/dashboard');
    render(<App queryClient={createQueryClient()} />);
    expect(screen.getByText('Loading…')).toBeInTheDocument();
    expect(screen.queryByRole('heading')).not.toBeInTheDocument();
    await act(async () => answer.resolve(auth('logged_in')));
    expect(await onMappings()).toBeInTheDocument();
    expect(screen.queryByText('Loading…')).not.toBeInTheDocument();
    expect(useAppStore.getState().auth).toEqual(auth('logged_in'));
  });

  it('counts a failed first read as signed out', async () => {
    useAppStore.getState().setAuth(auth('logged_in'));
    vi.spyOn(AuthService, 'GetAuthState').mockRejectedValue(new Error('down'));
    startAt('#/dashboard');
    render(<App queryClient={createQueryClient()} />);
    expect(await onSignIn()).toBeInTheDocument();
    expect(useAppStore.getState().auth).toEqual({ state: 'logged_out', serverUrl: '', detail: '' });
    expect(window.location.hash).toBe('#/login');
  });

  it.each([
    ['#/login', 'logged_out', '#/login'],
    ['#/login', 'logging_in', '#/login'],
    ['#/login', 'logged_in', '#/dashboard'],
    ['#/login', 'auth_required', '#/login'],
    ['#/dashboard', 'logged_out', '#/login'],
    ['#/dashboard', 'logging_in', '#/login'],
    ['#/dashboard', 'logged_in', '#/dashboard'],
    ['#/dashboard', 'auth_required', '#/dashboard'],
    ['', 'logged_in', '#/dashboard'],
    ['#/nowhere', 'auth_required', '#/dashboard'],
    ['#/nowhere', 'logged_out', '#/login'],
  ])('%s while %s ends at %s', async (start, state, end) => {
    vi.spyOn(AuthService, 'GetAuthState').mockResolvedValue(auth(state));
    startAt(start);
    const lengthBefore = window.history.length;
    render(<App queryClient={createQueryClient()} />);
    if (end === '#/login') expect(await onSignIn()).toBeInTheDocument();
    else expect(await onMappings()).toBeInTheDocument();
    expect(window.location.hash).toBe(end);
    // Redirects replace the entry instead of adding one.
    expect(window.history.length).toBe(lengthBefore);
  });

  it('follows every change of the stored auth state', async () => {
    vi.spyOn(AuthService, 'GetAuthState').mockResolvedValue(auth('logged_out'));
    startAt('#/dashboard');
    render(<App queryClient={createQueryClient()} />);
    await onSignIn();
    act(() => useAppStore.getState().setAuth(auth('logged_in')));
    expect(await onMappings()).toBeInTheDocument();
    expect(window.location.hash).toBe('#/dashboard');
    act(() => useAppStore.getState().setAuth(auth('auth_required', 'token revoked')));
    expect(screen.getByRole('heading', { name: 'Sync mappings' })).toBeInTheDocument();
    act(() => useAppStore.getState().setAuth(auth('logging_in')));
    expect(await onSignIn()).toBeInTheDocument();
    expect(window.location.hash).toBe('#/login');
  });
});
