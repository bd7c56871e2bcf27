import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { MappingService } from '../bridge';
import { deferred, renderWithProviders } from '../test/render';
import type { FolderPage, RemoteFolder } from '../types';
import { AddMappingDialog } from './AddMappingDialog';

function folder(id: number, name: string, accepts = true): RemoteFolder {
  return {
    id,
    name,
    parent_id: null,
    document_type_name: null,
    can_create_subfolders: true,
    accepts_documents: accepts,
  };
}
const page = (...items: RemoteFolder[]): FolderPage => ({ items, has_more: false });

const TOP = page(folder(1, 'Contracts'), folder(2, 'Archive', false));

type ListFolders = (parent: number | null, pageNumber: number) => Promise<FolderPage>;

function open({
  headless = false,
  folders = ((parent) => Promise.resolve(parent === null ? TOP : page())) as ListFolders,
} = {}) {
  const list = vi.spyOn(MappingService, 'ListRemoteFolders').mockImplementation(folders);
  const onClose = vi.fn();
  const onCreated = vi.fn();
  renderWithProviders(
    <AddMappingDialog headless={headless} onClose={onClose} onCreated={onCreated} />,
  );
  return { list, onClose, onCreated };
}

const dialog = () => screen.getByRole('dialog', { name: 'Add mapping · เพิ่มการเชื่อมโฟลเดอร์' });
const sourceField = () => within(dialog()).getByLabelText('Source folder · โฟลเดอร์ต้นทาง');
const nameField = () => within(dialog()).getByLabelText('Name · ชื่อ');
const addButton = () => within(dialog()).getByRole('button', { name: /^(Add mapping|Saving…)$/ });
const chooseButton = () => within(dialog()).getByRole('button', { name: 'Choose folder…' });
const folderBox = () =>
  within(dialog()).getByRole('group', {
    name: 'Destination folder · โฟลเดอร์ปลายทางบนเซิร์ฟเวอร์',
  });

async function choose(path: string, validation: Error | null = null) {
  vi.spyOn(MappingService, 'ChooseSourceDirectory').mockResolvedValueOnce(path);
  const validate = vi.spyOn(MappingService, 'ValidateSource');
  if (validation === null) validate.mockResolvedValueOnce(undefined);
  else validate.mockRejectedValueOnce(validation);
  fireEvent.click(chooseButton());
  await waitFor(() => expect(validate).toHaveBeenCalledWith(path));
  await act(async () => undefined);
}

async function pickFolder(name: string) {
  fireEvent.click(await within(folderBox()).findByRole('button', { name }));
}

describe('AddMappingDialog', () => {
  it('starts empty, with a read-only source field and the top level of the server', async () => {
    const { list } = open();
    expect(sourceField()).toHaveValue('');
    expect(sourceField()).toHaveAttribute('readonly');
    expect(sourceField()).toHaveAttribute('placeholder', 'No folder chosen');
    expect(nameField()).toHaveAttribute('placeholder', 'Branch Docs');
    expect(within(folderBox()).getByText('Loading folders…')).toBeInTheDocument();
    expect(await within(folderBox()).findByRole('button', { name: 'Contracts' })).toBeEnabled();
    expect(list).toHaveBeenCalledWith(null, 1);
    expect(addButton()).toBeDisabled();
  });

  it.each([
    ['Could not load folders.', () => Promise.reject(new Error('down'))],
    ['No folders available.', () => Promise.resolve(page())],
  ])('shows "%s"', async (text, folders) => {
    open({ folders });
    expect(await within(folderBox()).findByText(text)).toBeInTheDocument();
  });

  it('greys out a folder that does not accept documents but lets it open', async () => {
    const { list } = open();
    const archive = await within(folderBox()).findByRole('button', { name: 'Archive' });
    expect(archive).toBeDisabled();
    expect(archive).toHaveAttribute('title', 'This folder does not accept documents');
    const toggles = within(folderBox()).getAllByRole('button', { name: 'Expand' });
    fireEvent.click(toggles[1] as HTMLElement);
    await waitFor(() => expect(list).toHaveBeenCalledWith(2, 1));
  });

  it('opens a folder to show its children, then closes it', async () => {
    const children = deferred<FolderPage>();
    open({ folders: (parent) => (parent === null ? Promise.resolve(TOP) : children.promise) });
    await within(folderBox()).findByRole('button', { name: 'Contracts' });
    const toggle = within(folderBox()).getAllByRole('button', { name: 'Expand' })[0] as HTMLElement;
    fireEvent.click(toggle);
    expect(toggle).toHaveAccessibleName('Collapse');
    expect(toggle).toHaveAttribute('aria-expanded', 'true');
    const loading = within(folderBox()).getByText('Loading…');
    // 24 pixels beyond the children's level (one level in: 16).
    expect(loading).toHaveStyle({ paddingLeft: '40px' });
    await act(async () => children.resolve(page(folder(11, 'Leases'))));
    expect(await within(folderBox()).findByRole('button', { name: 'Leases' })).toBeInTheDocument();
    fireEvent.click(toggle);
    expect(toggle).toHaveAccessibleName('Expand');
    expect(within(folderBox()).queryByRole('button', { name: 'Leases' })).not.toBeInTheDocument();
  });

  it.each([
    ['No subfolders.', () => Promise.resolve(page())],
    ['Could not load folders.', () => Promise.reject(new Error('x'))],
  ])('shows "%s" under an opened folder', async (text, children) => {
    open({ folders: (parent) => (parent === null ? Promise.resolve(TOP) : children()) });
    await within(folderBox()).findByRole('button', { name: 'Contracts' });
    fireEvent.click(
      within(folderBox()).getAllByRole('button', { name: 'Expand' })[0] as HTMLElement,
    );
    expect(await within(folderBox()).findByText(text)).toBeInTheDocument();
  });

  it('marks the selected folder', async () => {
    open();
    await pickFolder('Contracts');
    expect(within(folderBox()).getByRole('button', { name: 'Contracts' })).toHaveAttribute(
      'aria-pressed',
      'true',
    );
  });

  it('is enabled only with a checked source, a name and a folder that accepts documents', async () => {
    open();
    await choose('/srv/docs');
    expect(sourceField()).toHaveValue('/srv/docs');
    expect(addButton()).toBeDisabled();
    fireEvent.change(nameField(), { target: { value: '   ' } });
    await pickFolder('Contracts');
    expect(addButton()).toBeDisabled();
    fireEvent.change(nameField(), { target: { value: ' Docs ' } });
    expect(addButton()).toBeEnabled();
  });

  it('stays disabled after the folder was refused, until another is chosen and accepted', async () => {
    open();
    fireEvent.change(nameField(), { target: { value: 'Docs' } });
    await pickFolder('Contracts');
    await choose('/srv/docs', new Error('source overlaps the mapping "Old"'));
    expect(within(dialog()).getByRole('alert')).toHaveTextContent(
      'source overlaps the mapping "Old"',
    );
    expect(sourceField()).toHaveValue('/srv/docs');
    expect(addButton()).toBeDisabled();

    // Another folder, still being checked: not yet.
    const check = deferred<undefined>();
    vi.spyOn(MappingService, 'ChooseSourceDirectory').mockResolvedValueOnce('/srv/new');
    vi.spyOn(MappingService, 'ValidateSource').mockReturnValueOnce(check.promise);
    fireEvent.click(chooseButton());
    await waitFor(() => expect(sourceField()).toHaveValue('/srv/new'));
    expect(within(dialog()).queryByRole('alert')).not.toBeInTheDocument();
    expect(addButton()).toBeDisabled();
    await act(async () => check.resolve(undefined));
    expect(addButton()).toBeEnabled();
  });

  it('changes nothing when the folder dialog is cancelled', async () => {
    open();
    await choose('/srv/docs');
    const validate = vi.spyOn(MappingService, 'ValidateSource');
    vi.spyOn(MappingService, 'ChooseSourceDirectory').mockResolvedValueOnce('');
    fireEvent.click(chooseButton());
    await act(async () => undefined);
    expect(sourceField()).toHaveValue('/srv/docs');
    expect(validate).toHaveBeenCalledTimes(1);
  });

  it('shows why the folder dialog failed', async () => {
    open();
    vi.spyOn(MappingService, 'ChooseSourceDirectory').mockRejectedValueOnce(
      new Error("no folder dialog in headless mode: type the folder's path instead"),
    );
    fireEvent.click(chooseButton());
    expect(await within(dialog()).findByRole('alert')).toHaveTextContent(
      "no folder dialog in headless mode: type the folder's path instead",
    );
  });

  describe('without a window', () => {
    it('takes a typed path and checks it when the field is left', async () => {
      open({ headless: true });
      const validate = vi
        .spyOn(MappingService, 'ValidateSource')
        .mockRejectedValueOnce(new Error('not a directory'));
      expect(sourceField()).not.toHaveAttribute('readonly');
      fireEvent.change(sourceField(), { target: { value: '/srv/file.txt' } });
      expect(validate).not.toHaveBeenCalled();
      fireEvent.blur(sourceField());
      expect(validate).toHaveBeenCalledWith('/srv/file.txt');
      expect(await within(dialog()).findByRole('alert')).toHaveTextContent('not a directory');
      // Leaving the field again checks nothing new.
      fireEvent.blur(sourceField());
      expect(validate).toHaveBeenCalledTimes(1);
    });

    it('checks on Enter, and typing clears the message', async () => {
      open({ headless: true });
      const validate = vi
        .spyOn(MappingService, 'ValidateSource')
        .mockRejectedValueOnce(new Error('not a directory'))
        .mockResolvedValueOnce(undefined);
      fireEvent.change(nameField(), { target: { value: 'Docs' } });
      await pickFolder('Contracts');
      fireEvent.change(sourceField(), { target: { value: '/srv/x' } });
      fireEvent.keyDown(sourceField(), { key: 'Enter' });
      expect(validate).toHaveBeenCalledWith('/srv/x');
      await within(dialog()).findByRole('alert');
      expect(addButton()).toBeDisabled();
      fireEvent.change(sourceField(), { target: { value: '/srv/docs' } });
      expect(within(dialog()).queryByRole('alert')).not.toBeInTheDocument();
      fireEvent.keyDown(sourceField(), { key: 'Enter' });
      expect(validate).toHaveBeenLastCalledWith('/srv/docs');
      await act(async () => undefined);
      expect(addButton()).toBeEnabled();
    });
  });

  describe('saving', () => {
    async function fillIn() {
      await choose('/srv/docs');
      fireEvent.change(nameField(), { target: { value: '  Branch Docs  ' } });
      await pickFolder('Contracts');
    }

    it('creates the mapping with the trimmed name and the chosen folder', async () => {
      const { onCreated, onClose } = open();
      await fillIn();
      const save = deferred<number>();
      const create = vi.spyOn(MappingService, 'CreateMapping').mockReturnValue(save.promise);
      fireEvent.click(addButton());
      expect(create).toHaveBeenCalledWith('Branch Docs', '/srv/docs', 1, 'Contracts');
      expect(addButton()).toHaveTextContent('Saving…');
      expect(addButton()).toBeDisabled();
      await act(async () => save.resolve(12));
      expect(onCreated).toHaveBeenCalledTimes(1);
      expect(onClose).not.toHaveBeenCalled();
    });

    it('shows why saving failed and lets the user try again', async () => {
      const { onCreated } = open();
      await fillIn();
      vi.spyOn(MappingService, 'CreateMapping').mockRejectedValueOnce(new Error('not signed in'));
      fireEvent.click(addButton());
      expect(await within(dialog()).findByRole('alert')).toHaveTextContent('not signed in');
      expect(addButton()).toHaveTextContent('Add mapping');
      expect(addButton()).toBeEnabled();
      expect(onCreated).not.toHaveBeenCalled();
    });
  });

  it('closes with Cancel and with Escape', () => {
    const { onClose } = open();
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Cancel' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(nameField(), { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('keeps the fields in a scrolling body and the buttons and save error outside it', async () => {
    open();
    await within(folderBox()).findByRole('button', { name: 'Contracts' });
    const body = dialog().querySelector('.dialog-body');
    expect(body).not.toBeNull();
    for (const field of [sourceField(), nameField(), folderBox()]) {
      expect(body?.contains(field)).toBe(true);
    }
    const footer = dialog().querySelector(':scope > .dialog-footer');
    expect(footer).not.toBeNull();
    expect(body?.contains(footer as Node)).toBe(false);
    expect(footer?.contains(addButton())).toBe(true);
    expect(footer?.contains(within(dialog()).getByRole('button', { name: 'Cancel' }))).toBe(true);
  });

  it.each([
    [false, 'No folder chosen', true],
    [true, "Type the folder's full path", false],
  ])('with headless %s the source field says %j; a picker button: %s', (headless, hint, picker) => {
    open({ headless });
    expect(sourceField()).toHaveAttribute('placeholder', hint);
    expect(within(dialog()).queryByRole('button', { name: 'Choose folder…' }) !== null).toBe(
      picker,
    );
  });

  describe('further pages of the folder tree', () => {
    // The server pages a level 25 folders at a time.
    const projects = (from: number, to: number) =>
      Array.from({ length: to - from + 1 }, (_, i) =>
        folder(100 + from + i, `Project ${from + i}`),
      );
    const paged =
      (parentOfPages: number | null, failSecond = false) =>
      (parent: number | null, n: number): Promise<FolderPage> => {
        if (parent !== parentOfPages) {
          return Promise.resolve(parent === null ? page(folder(1, 'Contracts')) : page());
        }
        if (n === 1) return Promise.resolve({ items: projects(1, 25), has_more: true });
        if (failSecond) return Promise.reject(new Error('503'));
        return Promise.resolve({ items: projects(26, 30), has_more: false });
      };

    it('shows more of the top level on request and a folder there can be chosen', async () => {
      const { list } = open({ folders: paged(null) });
      await within(folderBox()).findByRole('button', { name: 'Project 25' });
      expect(within(folderBox()).queryByRole('button', { name: 'Project 26' })).toBeNull();
      fireEvent.click(within(folderBox()).getByRole('button', { name: 'Show more folders' }));
      const last = await within(folderBox()).findByRole('button', { name: 'Project 30' });
      expect(list).toHaveBeenCalledWith(null, 2);
      expect(within(folderBox()).getByRole('button', { name: 'Project 1' })).toBeInTheDocument();
      // The last page has no more after it.
      expect(within(folderBox()).queryByRole('button', { name: 'Show more folders' })).toBeNull();

      vi.spyOn(MappingService, 'ValidateSource').mockResolvedValue(undefined);
      vi.spyOn(MappingService, 'ChooseSourceDirectory').mockResolvedValueOnce('/srv/docs');
      fireEvent.click(chooseButton());
      await waitFor(() => expect(sourceField()).toHaveValue('/srv/docs'));
      fireEvent.change(nameField(), { target: { value: 'P30' } });
      fireEvent.click(last);
      const create = vi.spyOn(MappingService, 'CreateMapping').mockResolvedValue(7);
      await waitFor(() => expect(addButton()).toBeEnabled());
      fireEvent.click(addButton());
      expect(create).toHaveBeenCalledWith('P30', '/srv/docs', 130, 'Project 30');
    });

    it('shows more children of an opened folder', async () => {
      const { list } = open({ folders: paged(1) });
      await within(folderBox()).findByRole('button', { name: 'Contracts' });
      fireEvent.click(within(folderBox()).getByRole('button', { name: 'Expand' }));
      await within(folderBox()).findByRole('button', { name: 'Project 25' });
      fireEvent.click(within(folderBox()).getByRole('button', { name: 'Show more folders' }));
      expect(await within(folderBox()).findByRole('button', { name: 'Project 26' })).toBeEnabled();
      expect(list).toHaveBeenCalledWith(1, 2);
    });

    it('a further page that fails says so, keeps what it has and can be asked again', async () => {
      const { list } = open({ folders: paged(null, true) });
      await within(folderBox()).findByRole('button', { name: 'Project 25' });
      fireEvent.click(within(folderBox()).getByRole('button', { name: 'Show more folders' }));
      expect(
        await within(folderBox()).findByText('Could not load more folders.'),
      ).toBeInTheDocument();
      expect(within(folderBox()).getByRole('button', { name: 'Project 1' })).toBeInTheDocument();
      fireEvent.click(within(folderBox()).getByRole('button', { name: 'Show more folders' }));
      await waitFor(() => expect(list).toHaveBeenCalledTimes(3));
      expect(list).toHaveBeenLastCalledWith(null, 2);
    });
  });
});
