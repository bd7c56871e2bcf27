import { afterEach, describe, expect, it, vi } from 'vitest';
import { screen, within } from '@testing-library/react';
import { MappingService, SystemService } from '../bridge';
import { resetAppStore, useAppStore } from '../store';
import { mapping } from '../test/fixtures';
import { renderWithProviders } from '../test/render';
import type { FolderPage, RemoteFolder } from '../types';
import { DashboardScreen } from './DashboardScreen';
import { findFolderPath, MAX_PATH_PAGES } from './destinationPath';

function folder(id: number, name: string, parent: number | null): RemoteFolder {
  return {
    id,
    name,
    parent_id: parent,
    document_type_name: null,
    can_create_subfolders: true,
    accepts_documents: true,
  };
}

// A server tree paged `perPage` folders at a time.
function tree(folders: RemoteFolder[], perPage = 25) {
  return vi.fn((parent: number | null, page: number): Promise<FolderPage> => {
    const children = folders.filter((f) => f.parent_id === parent);
    const items = children.slice((page - 1) * perPage, page * perPage);
    return Promise.resolve({ items, has_more: children.length > page * perPage });
  });
}

const TREE = [
  folder(1, 'Finance', null),
  folder(2, 'Branches', null),
  folder(3, 'Invoices', 1),
  folder(4, 'Bangkok', 2),
  folder(5, 'Invoices', 4),
  ...Array.from({ length: 30 }, (_, i) => folder(100 + i, `Project ${i + 1}`, 2)),
  folder(200, 'Deep', 129),
];

describe('findFolderPath', () => {
  it.each([
    [1, ['Finance']],
    [3, ['Finance', 'Invoices']],
    [5, ['Branches', 'Bangkok', 'Invoices']],
    // Behind the first page of Branches' children.
    [129, ['Branches', 'Project 30']],
    [200, ['Branches', 'Project 30', 'Deep']],
    [999, null],
  ])('finds folder %i as %j', async (id, path) => {
    expect(await findFolderPath(tree(TREE), id)).toEqual(path);
  });

  it('gives up after reading its most pages', async () => {
    // One long chain, one folder per level.
    const chain = Array.from({ length: MAX_PATH_PAGES + 5 }, (_, i) =>
      folder(i + 1, `L${i + 1}`, i === 0 ? null : i),
    );
    const list = tree(chain);
    expect(await findFolderPath(list, MAX_PATH_PAGES + 5)).toBeNull();
    expect(list).toHaveBeenCalledTimes(MAX_PATH_PAGES);
  });
});

describe('cards of two destinations of the same name', () => {
  afterEach(() => resetAppStore());

  function show(list: ReturnType<typeof mapping>[]) {
    useAppStore.getState().setAuth({ state: 'logged_in', serverUrl: 'https://x', detail: '' });
    vi.spyOn(SystemService, 'GetAppInfo').mockResolvedValue({
      version: '1',
      serverUrl: 'https://x',
      deviceId: 'd',
      platform: 'linux',
    });
    vi.spyOn(SystemService, 'GetIdentity').mockResolvedValue({ fullName: '', email: '' });
    vi.spyOn(MappingService, 'ListMappings').mockResolvedValue(list);
    const folders = vi.spyOn(MappingService, 'ListRemoteFolders').mockImplementation(tree(TREE, 1));
    renderWithProviders(<DashboardScreen />);
    return folders;
  }

  const card = (name: string) => screen.getByRole('article', { name });

  it('show each path', async () => {
    show([
      mapping({ id: 1, name: 'Head office', directoryId: 3, remoteFolderName: 'Invoices' }),
      mapping({ id: 2, name: 'Bangkok branch', directoryId: 5, remoteFolderName: 'Invoices' }),
    ]);
    expect(await screen.findByText('Finance / Invoices')).toBeInTheDocument();
    expect(await screen.findByText('Branches / Bangkok / Invoices')).toBeInTheDocument();
    expect(screen.queryByText('Invoices', { exact: true })).not.toBeInTheDocument();
    expect(within(card('Head office')).getByText('Finance / Invoices')).toBeInTheDocument();
    expect(
      within(card('Bangkok branch')).getByText('Branches / Bangkok / Invoices'),
    ).toBeInTheDocument();
  });

  it.each([
    ['different names', 'Receipts', 4],
    ['the same folder twice', 'Invoices', 3],
  ])('with %s show only the names and read no tree', async (_what, secondName, secondId) => {
    const folders = show([
      mapping({ id: 1, name: 'Head office', directoryId: 3, remoteFolderName: 'Invoices' }),
      mapping({ id: 2, name: 'Other', directoryId: secondId, remoteFolderName: secondName }),
    ]);
    expect(await screen.findByRole('heading', { name: 'Other' })).toBeInTheDocument();
    expect(screen.getAllByText('Invoices', { exact: true }).length).toBeGreaterThan(0);
    expect(folders).not.toHaveBeenCalled();
  });
});
