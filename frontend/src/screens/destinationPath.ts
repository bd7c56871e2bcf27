import { useMemo } from 'react';
import { useQueries } from '@tanstack/react-query';
import { MappingService } from '../bridge';
import type { FolderPage, MappingView } from '../types';

// The server names a folder by id only and has no call for one folder's
// ancestors, so its path is found by reading the tree level by level. A large
// tree is not read to its end: past this many pages the name stands alone.
export const MAX_PATH_PAGES = 200;

export type ListFolders = (parentId: number | null, page: number) => Promise<FolderPage>;

// The names from the top level down to the folder `directoryId`, or null when
// it was not found within MAX_PATH_PAGES pages.
export async function findFolderPath(
  list: ListFolders,
  directoryId: number,
): Promise<string[] | null> {
  let pages = 0;
  let level: { id: number | null; path: string[] }[] = [{ id: null, path: [] }];
  while (level.length > 0) {
    const next: typeof level = [];
    for (const parent of level) {
      for (let page = 1; ; page++) {
        if (++pages > MAX_PATH_PAGES) return null;
        const got = await list(parent.id, page);
        for (const f of got.items) {
          const path = [...parent.path, f.name];
          if (f.id === directoryId) return path;
          next.push({ id: f.id, path });
        }
        if (!got.has_more) break;
      }
    }
    level = next;
  }
  return null;
}

export const PATH_SEPARATOR = ' / ';

// The mappings as their cards show them: a destination whose name another
// mapping's different destination shares shows its path instead, once found.
// Unchanged records keep their identity, so their cards do not render again.
export function useDestinationPaths(mappings: readonly MappingView[]): readonly MappingView[] {
  const ambiguous = useMemo(() => {
    const folders = new Map<string, Set<number>>();
    for (const m of mappings) {
      const ids = folders.get(m.remoteFolderName) ?? new Set<number>();
      ids.add(m.directoryId);
      folders.set(m.remoteFolderName, ids);
    }
    const ids = new Set<number>();
    for (const set of folders.values()) if (set.size > 1) set.forEach((id) => ids.add(id));
    return [...ids].sort((a, b) => a - b);
  }, [mappings]);

  const found = useQueries({
    queries: ambiguous.map((id) => ({
      queryKey: ['folderPath', id] as const,
      queryFn: () => findFolderPath(MappingService.ListRemoteFolders, id),
      staleTime: Infinity,
    })),
  });
  // A string, stable while nothing new was found (the array is new each time).
  const key = JSON.stringify(found.map((q) => q.data ?? null));

  return useMemo(() => {
    const paths = JSON.parse(key) as (string[] | null)[];
    const byId = new Map<number, string>();
    ambiguous.forEach((id, i) => {
      const path = paths[i];
      if (path !== undefined && path !== null) byId.set(id, path.join(PATH_SEPARATOR));
    });
    if (byId.size === 0) return mappings;
    return mappings.map((m) => {
      const path = byId.get(m.directoryId);
      return path === undefined ? m : { ...m, remoteFolderName: path };
    });
  }, [mappings, ambiguous, key]);
}
