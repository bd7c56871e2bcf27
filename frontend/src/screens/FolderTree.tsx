import { useState } from 'react';
import { useInfiniteQuery } from '@tanstack/react-query';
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

// A level is read page by page (the server's pages start at 1); further
// pages are asked for with "Show more".
function useFolders(parentId: number | null) {
  return useInfiniteQuery({
    queryKey: foldersKey(parentId),
    queryFn: ({ pageParam }) => MappingService.ListRemoteFolders(parentId, pageParam),
    initialPageParam: 1,
    getNextPageParam: (last, all) => (last.has_more ? all.length + 1 : undefined),
  });
}

type FolderLevel = ReturnType<typeof useFolders>;

function levelItems(level: FolderLevel): RemoteFolder[] {
  return level.data?.pages.flatMap((p) => p.items) ?? [];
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
  if (top.isError && top.data === undefined) {
    return <p className="tree-message">Could not load folders.</p>;
  }
  if (levelItems(top).length === 0) return <p className="tree-message">No folders available.</p>;
  return <FolderList level={top} depth={0} selectedId={selectedId} onSelect={onSelect} />;
}

function FolderList({
  level,
  depth,
  selectedId,
  onSelect,
}: TreeProps & { level: FolderLevel; depth: number }) {
  return (
    <ul className="tree-list">
      {levelItems(level).map((f) => (
        <FolderRow
          key={f.id}
          folder={f}
          depth={depth}
          selectedId={selectedId}
          onSelect={onSelect}
        />
      ))}
      {level.hasNextPage && (
        <li style={{ paddingLeft: depth * INDENT_PX + MESSAGE_EXTRA_PX }}>
          {level.isFetchNextPageError && (
            <span className="tree-message tree-more-error">Could not load more folders.</span>
          )}
          <button
            type="button"
            className="tree-more"
            disabled={level.isFetchingNextPage}
            onClick={() => void level.fetchNextPage()}
          >
            {level.isFetchingNextPage ? 'Loading more…' : 'Show more folders'}
          </button>
        </li>
      )}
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
  else if (children.isError && children.data === undefined) message = 'Could not load folders.';
  else if (levelItems(children).length === 0) message = 'No subfolders.';
  if (message !== null) {
    return (
      <p className="tree-message" style={{ paddingLeft: depth * INDENT_PX + MESSAGE_EXTRA_PX }}>
        {message}
      </p>
    );
  }
  return <FolderList level={children} depth={depth} selectedId={selectedId} onSelect={onSelect} />;
}
