// The store's transfer actions for the file panes: who owns a pane's side, queueing entries from
// one side to another (upload, download, or copy between two sites), and the site clipboard.
import type { StoreApi } from "zustand/vanilla";
import { commandClient, errorText } from "./commands";
import { joinPath, plural, type Entry } from "./files";
import type { Level } from "./fileRules";
import type { Tab, UiState } from "./store";
import type { OrgStatus } from "./types";

export type Side = "local" | "remote";

/** The owner of a pane's side: this computer, or a site tab (the remote side, or another tab shown locally). */
export interface PaneOwner {
  remote: boolean;
  tab: Tab | undefined;
  sessionId: string | null;
  profileId: string | null;
  connected: boolean;
}

export function paneOwner(tabs: Tab[], tab: Tab, side: Side): PaneOwner {
  if (side === "local" && !tab.localSource) return { remote: false, tab: undefined, sessionId: null, profileId: null, connected: true };
  const owner = side === "remote" ? tab : tabs.find((t) => t.id === tab.localSource);
  return {
    remote: true,
    tab: owner,
    sessionId: owner?.sessionId ?? null,
    profileId: owner?.profileId ?? null,
    connected: !!owner && owner.status === "connected" && !!owner.sessionId,
  };
}

/** The organisation access level of a site, none for sites that are not the organisation's. */
export function levelOf(org: OrgStatus | null, profileId: string | null): Level | null {
  if (!profileId || !org?.levels) return null;
  const v = org.levels[profileId] ?? (profileId.startsWith("org:") ? org.levels[profileId.slice(4)] : undefined);
  return v === "read" || v === "upload" || v === "full" ? v : null;
}

function notConnected(owner: PaneOwner): string {
  return owner.tab?.profileId ? `Connect to ${owner.tab.title} first.` : "Connect to a server first.";
}

/** "name" for one entry, else "{n} items". */
export function entriesLabel(entries: { name: string }[]): string {
  return entries.length === 1 ? entries[0].name : `${entries.length} items`;
}

export interface NewTransfer {
  profile_id: string;
  dest_profile_id?: string;
  direction: "upload" | "download" | "copy";
  local_path: string;
  remote_path: string;
  is_dir: boolean;
  size: number | null;
}

/** The queue items for entries of `from` into `folder` of `to`; an error text when a side is not there. */
export function transferItems(from: PaneOwner, to: PaneOwner, folder: string, entries: Entry[]): { items: NewTransfer[]; skipped: number } | { error: string } {
  if (from.remote && !from.connected) return { error: notConnected(from) };
  if (to.remote && !to.connected) return { error: notConnected(to) };
  if (!from.remote && !to.remote) return { error: "Connect to a server first." };
  const items: NewTransfer[] = [];
  let skipped = 0;
  for (const e of entries) {
    if (e.kind !== "file" && e.kind !== "dir") {
      skipped++;
      continue;
    }
    const isDir = e.kind === "dir";
    const size = isDir ? null : e.size;
    if (from.remote && to.remote) {
      items.push({ profile_id: from.profileId!, dest_profile_id: to.profileId!, direction: "copy", local_path: joinPath(folder, e.name), remote_path: e.path, is_dir: isDir, size });
    } else if (to.remote) {
      items.push({ profile_id: to.profileId!, direction: "upload", local_path: e.path, remote_path: joinPath(folder, e.name), is_dir: isDir, size });
    } else {
      items.push({ profile_id: from.profileId!, direction: "download", local_path: joinPath(folder, e.name, true), remote_path: e.path, is_dir: isDir, size });
    }
  }
  return { items, skipped };
}

export interface PaneRef {
  tabId: string;
  side: Side;
}

/** The other side of a tab's pane. */
export function otherSide(side: Side): Side {
  return side === "local" ? "remote" : "local";
}

export function createTransfers(store: StoreApi<UiState>) {
  const s = () => store.getState();
  const tabOf = (id: string) => s().tabs.find((t) => t.id === id);
  const ownerOf = (ref: PaneRef) => {
    const tab = tabOf(ref.tabId);
    return tab ? paneOwner(s().tabs, tab, ref.side) : null;
  };

  /** Queues entries of one side into a folder of another; false when nothing was queued. */
  async function sendFilesBetween(a: PaneOwner, b: PaneOwner, folder: string, entries: Entry[]): Promise<boolean> {
    const built = transferItems(a, b, folder, entries);
    if ("error" in built) {
      s().toast("error", built.error);
      return false;
    }
    if (built.skipped) s().toast("info", `${built.skipped} link(s) or special file(s) were skipped. Links are not followed.`);
    if (built.items.length === 0) return false;
    try {
      await commandClient.queueAdd(built.items);
      return true;
    } catch (e) {
      s().toast("error", errorText(e));
      return false;
    }
  }

  async function sendFiles(from: PaneRef, to: PaneRef & { folder: string }, entries: Entry[]): Promise<boolean> {
    const a = ownerOf(from);
    const b = ownerOf(to);
    return !!a && !!b && sendFilesBetween(a, b, to.folder, entries);
  }

  return {
    sendFiles,
    sendFilesBetween,

    /** To the tab's other side, into its current folder. */
    enqueue(tabId: string, side: Side, entries: Entry[]) {
      const tab = tabOf(tabId);
      if (!tab) return Promise.resolve(false);
      const other = otherSide(side);
      return sendFiles({ tabId, side }, { tabId, side: other, folder: tab[other].path }, entries);
    },

    copyToSite(tabId: string, side: Side, entries: Entry[]) {
      const owner = ownerOf({ tabId, side });
      const kept = entries.filter((e) => e.kind === "file" || e.kind === "dir");
      if (!owner?.remote || !owner.profileId || kept.length === 0) return;
      const siteName = owner.tab?.title ?? "";
      store.setState({ siteClipboard: { profileId: owner.profileId, siteName, entries: kept } });
      s().toast("success", `Copied ${entriesLabel(kept)} from ${siteName}. Open another site and choose Paste.`);
    },

    async pasteToSite(tabId: string, side: Side, folder: string) {
      const clip = s().siteClipboard as SiteClipboard | null;
      const to = ownerOf({ tabId, side });
      if (!clip || !to?.remote) return;
      if (!to.connected) {
        s().toast("error", notConnected(to));
        return;
      }
      for (const e of clip.entries) {
        if (clip.profileId === to.profileId && e.kind === "dir" && (folder === e.path || folder.startsWith(`${e.path}/`))) {
          s().toast("error", `${e.name} can't be pasted into itself.`);
          return;
        }
      }
      const items: NewTransfer[] = clip.entries.map((e) => ({
        profile_id: clip.profileId,
        dest_profile_id: to.profileId!,
        direction: "copy",
        local_path: joinPath(folder, e.name),
        remote_path: e.path,
        is_dir: e.kind === "dir",
        size: e.kind === "dir" ? null : e.size,
      }));
      try {
        await commandClient.queueAdd(items);
        s().toast("success", `Copying ${entriesLabel(clip.entries)} from ${clip.siteName} to ${to.tab?.title ?? ""}.`);
      } catch (e) {
        s().toast("error", errorText(e));
      }
    },
  };
}

export interface SiteClipboard {
  profileId: string;
  siteName: string;
  entries: Entry[];
}

/** "{name or n items} from {site}", the clipboard as the paste items read it. */
export function clipboardLabel(clip: SiteClipboard | null): string | null {
  return clip ? `${entriesLabel(clip.entries)} from ${clip.siteName}` : null;
}

export function itemsText(n: number): string {
  return `${n} ${plural(n, "item")}`;
}
