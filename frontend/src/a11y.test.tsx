import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, within } from '@testing-library/react';
import { MappingService, SystemService } from './bridge';
import { resetAppStore, useAppStore } from './store';
import { mapping, status } from './test/fixtures';
import { renderWithProviders } from './test/render';
import { DashboardScreen } from './screens/DashboardScreen';

describe('accessible names', () => {
  it('every button on the mappings screen and in its dialogs has a name', async () => {
    resetAppStore();
    useAppStore.getState().setAuth({ state: 'logged_in', serverUrl: 'https://x', detail: '' });
    vi.spyOn(SystemService, 'GetAppInfo').mockResolvedValue({
      version: '1',
      serverUrl: '',
      deviceId: 'd',
      platform: 'linux',
    });
    vi.spyOn(SystemService, 'GetIdentity').mockResolvedValue({ fullName: 'A', email: 'a@b' });
    vi.spyOn(MappingService, 'ListMappings').mockResolvedValue([
      mapping({ status: status({ state: 'syncing', pendingFiles: 2, failedFiles: 1 }) }),
    ]);
    vi.spyOn(MappingService, 'ListRemoteFolders').mockResolvedValue({
      items: [
        {
          id: 1,
          name: 'Contracts',
          parent_id: null,
          document_type_name: null,
          can_create_subfolders: true,
          accepts_documents: true,
        },
      ],
      has_more: false,
    });
    renderWithProviders(<DashboardScreen />);
    await screen.findByRole('article');
    act(() =>
      useAppStore.getState().setAuth({ state: 'auth_required', serverUrl: '', detail: '' }),
    );

    fireEvent.click(screen.getByRole('button', { name: 'Add mapping' }));
    await within(screen.getByRole('dialog')).findByRole('button', { name: 'Contracts' });

    const buttons = screen.getAllByRole('button', { hidden: true });
    // Header (2), card (3), toast dismiss (1), dialog (choose, expand, folder, cancel, add).
    expect(buttons.length).toBeGreaterThanOrEqual(11);
    for (const b of buttons) expect(b).toHaveAccessibleName();
    expect(screen.getByRole('button', { name: 'Dismiss' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Expand' })).toBeInTheDocument();
  });
});
