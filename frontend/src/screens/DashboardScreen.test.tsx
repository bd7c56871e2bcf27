import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { AuthService, MappingService, SystemService } from '../bridge';
import { clock } from '../clock';
import { resetAppStore, useAppStore } from '../store';
import { mapping, NEVER, status } from '../test/fixtures';
import { deferred, renderWithProviders } from '../test/render';
import type { AppInfo, AuthState, Identity, MappingView } from '../types';
import { DashboardScreen, identityLine, latestScan } from './DashboardScreen';

const NOW = Date.parse('2024-05-10T12:00:00Z');
const ago = (minutes: number) => new Date(NOW - minutes * 60_000).toISOString();
const auth = (state: string, detail = ''): AuthState => ({
  state,
  serverUrl: 'https://docs.example.com',
  detail,
});
const setAuth = (a: AuthState) => act(() => useAppStore.getState().setAuth(a));

const INFO = {
  version: '2.3.4',
  serverUrl: 'https://docs.example.com',
  deviceId: 'd',
  platform: 'linux',
};

// Renders the screen over the given answers; an Error stands for a call
// that fails.
function setup({
  list = [mapping()],
  identity = { fullName: 'Ann Lee', email: 'ann@example.com' },
  info = INFO,
  state = auth('logged_in'),
}: {
  list?: MappingView[] | Error;
  identity?: Identity | Error;
  info?: AppInfo | Error;
  state?: AuthState;
} = {}) {
  useAppStore.getState().setAuth(state);
  vi.spyOn(clock, 'now').mockReturnValue(NOW);
  const answer = <T,>(value: T | Error) =>
    value instanceof Error ? Promise.reject(value) : Promise.resolve(value);
  vi.spyOn(SystemService, 'GetAppInfo').mockImplementation(() => answer(info));
  const getIdentity = vi
    .spyOn(SystemService, 'GetIdentity')
    .mockImplementation(() => answer(identity));
  const listMappings = vi
    .spyOn(MappingService, 'ListMappings')
    .mockImplementation(() => answer(list));
  const rendered = renderWithProviders(<DashboardScreen />);
  return { ...rendered, listMappings, getIdentity };
}

const toasts = () => screen.getByRole('region', { name: 'Notifications' });
const footer = () => screen.getByRole('contentinfo');

describe('DashboardScreen', () => {
  beforeEach(() => {
    resetAppStore();
  });
  afterEach(() => {
    resetAppStore();
  });

  it('shows the list loading, then one card per mapping in list order', async () => {
    const list = deferred<MappingView[]>();
    vi.spyOn(MappingService, 'ListMappings').mockReturnValue(list.promise);
    vi.spyOn(SystemService, 'GetAppInfo').mockRejectedValue(new Error('x'));
    vi.spyOn(SystemService, 'GetIdentity').mockRejectedValue(new Error('x'));
    renderWithProviders(<DashboardScreen />);
    expect(screen.getByText('Loading mappings…')).toBeInTheDocument();
    await act(async () =>
      list.resolve([mapping({ id: 2, name: 'Second' }), mapping({ id: 1, name: 'First' })]),
    );
    const cards = await screen.findAllByRole('article');
    expect(cards.map((c) => within(c).getByRole('heading').textContent)).toEqual([
      'Second',
      'First',
    ]);
  });

  it('says so when the list cannot be read', async () => {
    setup({ list: new Error('boom') });
    expect(await screen.findByText('Could not load mappings.')).toBeInTheDocument();
  });

  it('shows the empty state with its own add button', async () => {
    setup({ list: [] });
    expect(await screen.findByRole('heading', { name: 'No mappings yet' })).toBeInTheDocument();
    expect(
      screen.getByText(/Add one to start syncing a folder to your Tarvel server\./),
    ).toHaveTextContent(
      'Add one to start syncing a folder to your Tarvel server.เพิ่มการเชื่อมเพื่อเริ่มซิงก์โฟลเดอร์ของคุณ',
    );
    const addButtons = screen.getAllByRole('button', { name: 'Add mapping' });
    expect(addButtons).toHaveLength(2);
    fireEvent.click(addButtons[1] as HTMLElement);
    expect(
      screen.getByRole('dialog', { name: 'Add mapping · เพิ่มการเชื่อมโฟลเดอร์' }),
    ).toBeInTheDocument();
  });

  it('shows the identity, the connection and the version', async () => {
    const { getIdentity } = setup();
    expect(await screen.findByText('Ann Lee · ann@example.com')).toBeInTheDocument();
    expect(screen.getByText('Connected')).toBeInTheDocument();
    expect(screen.getByText('Connected').closest('.chip')).toHaveAttribute(
      'title',
      'Connected · เชื่อมต่อแล้ว',
    );
    expect(await within(footer()).findByText('v2.3.4')).toBeInTheDocument();
    expect(getIdentity).toHaveBeenCalledTimes(1);
  });

  it.each([
    [{ fullName: 'Ann Lee', email: 'ann@example.com' }, 'Ann Lee · ann@example.com'],
    [{ fullName: '', email: 'ann@example.com' }, 'ann@example.com'],
    [{ fullName: 'Ann Lee', email: '' }, 'Ann Lee'],
    [{ fullName: '', email: '' }, ''],
    [null, ''],
  ])('identity %o reads %j', (identity, line) => {
    expect(identityLine(identity)).toBe(line);
  });

  it('shows no identity line or version when the agent does not tell them', async () => {
    const identity = deferred<Identity>();
    const info = deferred<AppInfo>();
    vi.spyOn(SystemService, 'GetIdentity').mockReturnValue(identity.promise);
    vi.spyOn(SystemService, 'GetAppInfo').mockReturnValue(info.promise);
    vi.spyOn(MappingService, 'ListMappings').mockResolvedValue([mapping()]);
    renderWithProviders(<DashboardScreen />);
    await screen.findByRole('article');
    await act(async () => {
      identity.reject(new Error('x'));
      info.reject(new Error('x'));
    });
    expect(screen.queryByText(/ann@example.com/)).not.toBeInTheDocument();
    expect(footer()).toHaveTextContent(/^Tarvel Sync Agent · ระบบซิงก์เอกสาร$/);
  });

  it('while the sign-in must be renewed stays, shows the detail and offers to sign in again', async () => {
    setup({ state: auth('auth_required', 'The server revoked this device') });
    expect(await screen.findByText('The server revoked this device')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Sign in again' })).toBeEnabled();
    // The state found on arrival raises no toast.
    expect(within(toasts()).queryByText('Signed out')).not.toBeInTheDocument();
  });

  it('shows "Needs attention" for a renewal without a detail', async () => {
    setup({ state: auth('auth_required') });
    expect(await screen.findByText('Needs attention')).toBeInTheDocument();
  });

  it('announces a sign-in lost while it is shown, once per change', async () => {
    setup();
    await screen.findByRole('article');
    setAuth(auth('auth_required', 'revoked'));
    expect(within(toasts()).getAllByRole('status')).toHaveLength(1);
    const toast = within(toasts()).getByRole('status');
    expect(toast).toHaveTextContent('Signed out');
    expect(toast).toHaveTextContent('Sign in again to resume syncing · เข้าสู่ระบบอีกครั้งเพื่อซิงก์ต่อ');
    expect(toast).toHaveClass('toast-error');
    setAuth(auth('auth_required', 'still revoked'));
    expect(within(toasts()).getAllByRole('status')).toHaveLength(1);
    setAuth(auth('logged_out'));
    expect(within(toasts()).getAllByRole('status')).toHaveLength(1);
  });

  it('signs out, then stores the state the agent reports', async () => {
    setup();
    const logout = deferred<undefined>();
    vi.spyOn(AuthService, 'Logout').mockReturnValue(logout.promise);
    const getAuth = vi.spyOn(AuthService, 'GetAuthState').mockResolvedValue(auth('logged_out'));
    const button = await screen.findByRole('button', { name: 'Sign out' });
    fireEvent.click(button);
    expect(button).toBeDisabled();
    expect(getAuth).not.toHaveBeenCalled();
    await act(async () => logout.resolve(undefined));
    await waitFor(() => expect(useAppStore.getState().auth.state).toBe('logged_out'));
    expect(getAuth).toHaveBeenCalledTimes(1);
  });

  it('leaves everything as it was when signing out fails', async () => {
    setup();
    const logout = vi.spyOn(AuthService, 'Logout').mockRejectedValue(new Error('offline'));
    const getAuth = vi.spyOn(AuthService, 'GetAuthState');
    const button = await screen.findByRole('button', { name: 'Sign out' });
    fireEvent.click(button);
    await waitFor(() => expect(button).toBeEnabled());
    expect(logout).toHaveBeenCalledTimes(1);
    expect(getAuth).not.toHaveBeenCalled();
    expect(useAppStore.getState().auth).toEqual(auth('logged_in'));
  });

  it('disables signing out while a sign-in runs', async () => {
    setup();
    await screen.findByRole('article');
    setAuth(auth('logging_in'));
    expect(screen.getByRole('button', { name: 'Sign out' })).toBeDisabled();
  });

  it('shows the latest valid scan in the footer, preferring event statuses', async () => {
    setup({
      list: [
        mapping({ id: 1, status: status({ mappingId: 1, lastScanAt: ago(200) }) }),
        mapping({ id: 2, status: status({ mappingId: 2, lastScanAt: ago(3) }) }),
        mapping({ id: 3, status: status({ mappingId: 3, lastScanAt: NEVER }) }),
      ],
    });
    await screen.findAllByRole('article');
    expect(footer()).toHaveTextContent(
      'Tarvel Sync Agent · ระบบซิงก์เอกสาร · Last full scan: 3 min ago · สแกนล่าสุด 3 นาทีที่แล้ว',
    );
    // The event status for mapping 2 replaces the list's, which was newer.
    act(() =>
      useAppStore
        .getState()
        .applyStatus(status({ mappingId: 2, lastScanAt: '0001-01-01T00:00:00Z' })),
    );
    expect(footer()).toHaveTextContent(
      'Tarvel Sync Agent · ระบบซิงก์เอกสาร · Last full scan: 3 h ago · สแกนล่าสุด 3 ชั่วโมงที่แล้ว',
    );
  });

  it('leaves the last scan out of the footer when none is known', async () => {
    setup({ list: [mapping({ status: status({ lastScanAt: NEVER }) })] });
    await screen.findByRole('article');
    expect(footer()).toHaveTextContent(/^Tarvel Sync Agent · ระบบซิงก์เอกสาร(v2\.3\.4)?$/);
  });

  it.each([
    [['2024-05-10T10:00:00Z', '2024-05-10T11:00:00.5Z'], {}, '2024-05-10T11:00:00.5Z'],
    [['garbage', NEVER], {}, null],
    [['2024-05-10T10:00:00Z'], { 1: '2023-01-01T00:00:00Z' }, '2023-01-01T00:00:00Z'],
  ])('latestScan of %o with events %o is %s', (times, events, expected) => {
    const list = times.map((t, i) =>
      mapping({ id: i + 1, status: status({ mappingId: i + 1, lastScanAt: t }) }),
    );
    const statuses = Object.fromEntries(
      Object.entries(events).map(([id, t]) => [
        id,
        status({ mappingId: Number(id), lastScanAt: t }),
      ]),
    );
    expect(latestScan(list, statuses)).toBe(expected);
  });

  it('reads the list again after a mapping was added, and closes that dialog', async () => {
    const { listMappings } = setup();
    await screen.findByRole('article');
    expect(listMappings).toHaveBeenCalledTimes(1);
    const save = await openAndFillAddDialog();
    await act(async () => save.resolve(9));
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    await waitFor(() => expect(listMappings).toHaveBeenCalledTimes(2));
  });

  it('a save that ends after the dialog was closed and opened again leaves the new one open', async () => {
    const { listMappings } = setup();
    await screen.findByRole('article');
    const save = await openAndFillAddDialog();
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Cancel' }));
    fireEvent.click(screen.getByRole('button', { name: 'Add mapping' }));
    const reopened = screen.getByRole('dialog');
    // Fields start empty on every opening.
    expect(within(reopened).getByLabelText('Name · ชื่อ')).toHaveValue('');
    await act(async () => save.resolve(9));
    await waitFor(() => expect(listMappings).toHaveBeenCalledTimes(2));
    expect(screen.getByRole('dialog')).toBe(reopened);
  });
});

// Opens the add dialog, fills it in and presses its add button; the save
// stays pending until the test settles it.
async function openAndFillAddDialog() {
  vi.spyOn(MappingService, 'ChooseSourceDirectory').mockResolvedValue('/srv/new');
  vi.spyOn(MappingService, 'ValidateSource').mockResolvedValue(undefined);
  vi.spyOn(MappingService, 'ListRemoteFolders').mockResolvedValue({
    items: [
      {
        id: 5,
        name: 'Reports',
        parent_id: null,
        document_type_name: null,
        can_create_subfolders: true,
        accepts_documents: true,
      },
    ],
    has_more: false,
  });
  const save = deferred<number>();
  vi.spyOn(MappingService, 'CreateMapping').mockReturnValue(save.promise);
  fireEvent.click(screen.getByRole('button', { name: 'Add mapping' }));
  const dialog = screen.getByRole('dialog');
  fireEvent.click(within(dialog).getByRole('button', { name: 'Choose folder…' }));
  await waitFor(() =>
    expect(within(dialog).getByLabelText('Source folder · โฟลเดอร์ต้นทาง')).toHaveValue('/srv/new'),
  );
  fireEvent.change(within(dialog).getByLabelText('Name · ชื่อ'), { target: { value: 'New' } });
  fireEvent.click(await within(dialog).findByRole('button', { name: 'Reports' }));
  const add = within(dialog).getByRole('button', { name: 'Add mapping' });
  await waitFor(() => expect(add).toBeEnabled());
  fireEvent.click(add);
  return save;
}
