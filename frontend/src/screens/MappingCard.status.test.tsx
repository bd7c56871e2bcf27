import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { AuthService, MappingService, SystemService } from '../bridge';
import { clock } from '../clock';
import { resetAppStore, useAppStore } from '../store';
import { mapping, status } from '../test/fixtures';
import { renderWithProviders } from '../test/render';
import type { MappingStatus } from '../types';
import { DashboardScreen } from './DashboardScreen';
import { MappingCard } from './MappingCard';

const NOW = Date.parse('2024-05-10T12:00:00Z');
const card = () => screen.getByRole('article', { name: 'Branch Docs' });
const toastTexts = () =>
  within(screen.getByRole('region', { name: 'Notifications' }))
    .queryAllByRole('status')
    .map((t) => t.textContent);

function renderCard(first: Partial<MappingStatus>) {
  vi.spyOn(clock, 'now').mockReturnValue(NOW);
  const m = mapping();
  const view = renderWithProviders(<MappingCard mapping={m} status={status(first)} />);
  const show = (s: Partial<MappingStatus>) =>
    act(() => view.rerenderUi(<MappingCard mapping={m} status={status(s)} />));
  return { show };
}

describe('the card explains its state', () => {
  it.each<[string, Partial<MappingStatus>, RegExp, string | null]>([
    [
      'offline',
      { state: 'offline', detail: 'remoteapi: 503 ERR_UNKNOWN: down', pendingFiles: 3 },
      /server cannot be reached.*\(remoteapi: 503 ERR_UNKNOWN: down\)/,
      'Scan now',
    ],
    [
      'a mapping deleted on the server',
      { state: 'error', detail: 'mapping deleted on server' },
      /deleted on the server/,
      'Delete',
    ],
    [
      'a vanished source folder',
      { state: 'source_unavailable', detail: 'scanner: source unavailable: /srv/gone' },
      /source folder cannot be read \(scanner: source unavailable: \/srv\/gone\)/,
      'Scan now',
    ],
    [
      'disabled on the server',
      { state: 'disabled', detail: 'disabled on server' },
      /turned off for this mapping on the server/,
      null,
    ],
    [
      'files waiting for their stable time',
      { state: 'idle', pendingFiles: 2 },
      /^2 files waiting until files stop changing\.$/,
      null,
    ],
  ])('%s', (_name, shown, text, helping) => {
    renderCard(shown);
    expect(within(card()).getByRole('note')).toHaveTextContent(text);
    const highlighted = within(card())
      .getAllByRole('button')
      .filter((b) => /button-(primary|destructive)/.test(b.className))
      .map((b) => b.textContent);
    expect(highlighted).toEqual(helping === null ? [] : [helping]);
  });

  it('says nothing more for a plain idle state', () => {
    renderCard({ state: 'idle' });
    expect(within(card()).queryByRole('note')).not.toBeInTheDocument();
  });

  it('offers Sign in again when the server wants a new sign-in, and signs out for it', async () => {
    resetAppStore();
    const logout = vi.spyOn(AuthService, 'Logout').mockResolvedValue();
    const signedOut = { state: 'logged_out', serverUrl: 'https://docs.example.com', detail: '' };
    vi.spyOn(AuthService, 'GetAuthState').mockResolvedValue(signedOut);
    renderCard({ state: 'auth_required', detail: 'sign-in required' });
    expect(within(card()).getByRole('note')).toHaveTextContent(/Sign in again to resume/);
    fireEvent.click(within(card()).getByRole('button', { name: 'Sign in again' }));
    await waitFor(() => expect(useAppStore.getState().auth).toEqual(signedOut));
    expect(logout).toHaveBeenCalledTimes(1);
  });
});

describe('Scan now and its toast', () => {
  it('reports the end of a scan the user asked for, though nothing was uploaded', async () => {
    const scan = vi.spyOn(MappingService, 'ScanNow').mockResolvedValue();
    const { show } = renderCard({ state: 'idle' });
    fireEvent.click(within(card()).getByRole('button', { name: 'Scan now' }));
    await waitFor(() => expect(scan).toHaveBeenCalledWith(1));
    show({ state: 'scanning' });
    show({ state: 'idle', lastScanAt: '2024-05-10T11:59:00Z' });
    expect(toastTexts()).toEqual(['Sync completeSynced to Contracts']);
  });

  it('raises nothing for a rescan nobody asked for', () => {
    const { show } = renderCard({ state: 'idle' });
    show({ state: 'scanning' });
    show({ state: 'idle', lastScanAt: '2024-05-10T11:59:00Z' });
    expect(toastTexts()).toEqual([]);
  });
});

describe('the header chip', () => {
  beforeEach(() => {
    resetAppStore();
    useAppStore
      .getState()
      .setAuth({ state: 'logged_in', serverUrl: 'https://docs.example.com', detail: '' });
    vi.spyOn(SystemService, 'GetAppInfo').mockRejectedValue(new Error('x'));
    vi.spyOn(SystemService, 'GetIdentity').mockRejectedValue(new Error('x'));
    vi.spyOn(MappingService, 'ListMappings').mockResolvedValue(
      [1, 2].map((id) => mapping({ id, name: `Mapping ${id}`, status: status({ mappingId: id }) })),
    );
  });
  afterEach(() => {
    resetAppStore();
  });

  const headerChip = () =>
    within(screen.getByRole('banner')).getByText(/Connected|Offline|Attention|Needs sign-in/);
  const receive = (s: Partial<MappingStatus>) =>
    act(() => useAppStore.getState().applyStatus(status(s)));

  it('follows the worst of the mappings: Offline while no mapping reaches the server', async () => {
    renderWithProviders(<DashboardScreen />);
    await screen.findAllByRole('article');
    expect(headerChip()).toHaveTextContent('Connected');
    receive({ mappingId: 1, state: 'offline', detail: 'remoteapi: 503 ERR_UNKNOWN: x' });
    receive({ mappingId: 2, state: 'offline', detail: 'remoteapi: 503 ERR_UNKNOWN: x' });
    expect(headerChip()).toHaveTextContent('Offline');
    receive({ mappingId: 2, state: 'source_unavailable', detail: 'gone' });
    expect(headerChip()).toHaveTextContent('Attention');
    receive({ mappingId: 1, state: 'idle' });
    receive({ mappingId: 2, state: 'idle' });
    expect(headerChip()).toHaveTextContent('Connected');
  });
});
