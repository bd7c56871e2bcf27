import { useState } from 'react';
import { useQuery } from '@tanstack/react-query';
import { ChevronRight, Folder } from 'lucide-react';
import { MappingService } from '../bridge';
import type { RemoteFolder } from '../types';

export interface SelectedFolder {
  id: number;
  name: string;
  acceptsDocuments: boolean;
}

// Each level of the tree is cached under its parent (null: the top level).
export function foldersKey(parentId: number | null) {
  return ['folders', parentId] as const;
}

function useFolders(parentId: number | null) {
  return useQuery({
    queryKey: foldersKey(parentId),
    // Only the first page of each level is shown.
    queryFn: () => MappingService.ListRemoteFolders(parentId, 1),
  });
}

const INDENT_PX = 16;
const MESSAGE_EXTRA_PX = 24;

interface TreeProps {
  selectedId: number | null;
  onSelect: (folder: SelectedFolder) => void;
}

export function FolderTree({ selectedId, onSelect }: TreeProps) {
  const top = useFolders(null);
  if (top.isPending) return <p className="tree-message">Loading folders…</p>;
  if (top.isError) return <p className="tree-message">Could not load folders.</p>;
  if (top.data.items.length === 0) return <p className="tree-message">No folders available.</p>;
  return (
    <FolderList folders={top.data.items} depth={0} selectedId={selectedId} onSelect={onSelect} />
  );
}

function FolderList({
  folders,
  depth,
  selectedId,
  onSelect,
}: TreeProps & { folders: RemoteFolder[]; depth: number }) {
  return (
    <ul className="tree-list">
      {folders.map((f) => (
        <FolderRow
          key={f.id}
          folder={f}
          depth={depth}
          selectedId={selectedId}
          onSelect={onSelect}
        />
      ))}
    </ul>
  );
}

function FolderRow({
  folder,
  depth,
  selectedId,
  onSelect,
}: TreeProps & { folder: RemoteFolder; depth: number }) {
  const [open, setOpen] = useState(false);
  const selectable = folder.accepts_documents;
  const selected = folder.id === selectedId;
  return (
    <li>
      <div
        className={`tree-row${selected ? ' tree-row-selected' : ''}`}
        style={{ paddingLeft: depth * INDENT_PX }}
        title={selectable ? undefined : 'This folder does not accept documents'}
      >
        <button
          type="button"
          className="icon-button tree-toggle"
          aria-label={open ? 'Collapse' : 'Expand'}
          aria-expanded={open}
          onClick={() => setOpen((o) => !o)}
        >
          <ChevronRight
            size={14}
            className={`chevron${open ? ' chevron-open' : ''}`}
            aria-hidden="true"
          />
        </button>
        <button
          type="button"
          className="tree-select"
          aria-pressed={selected}
          disabled={!selectable}
          title={selectable ? undefined : 'This folder does not accept documents'}
          onClick={() =>
            onSelect({
              id: folder.id,
              name: folder.name,
              acceptsDocuments: folder.accepts_documents,
            })
          }
        >
          <Folder size={14} aria-hidden="true" />
          <span>{folder.name}</span>
        </button>
      </div>
      {open && (
        <Children
          parentId={folder.id}
          depth={depth + 1}
          selectedId={selectedId}
          onSelect={onSelect}
        />
      )}
    </li>
  );
}

function Children({
  parentId,
  depth,
  selectedId,
  onSelect,
}: TreeProps & { parentId: number; depth: number }) {
  const children = useFolders(parentId);
  let message: string | null = null;
  if (children.isPending) message = 'Loading…';
  else if (children.isError) message = 'Could not load folders.';
  else if (children.data.items.length === 0) message = 'No subfolders.';
  if (message !== null || children.data === undefined) {
    return (
      <p className="tree-message" style={{ paddingLeft: depth * INDENT_PX + MESSAGE_EXTRA_PX }}>
        {message}
      </p>
    );
  }
  return (
    <FolderList
      folders={children.data.items}
      depth={depth}
      selectedId={selectedId}
      onSelect={onSelect}
    />
  );
}
