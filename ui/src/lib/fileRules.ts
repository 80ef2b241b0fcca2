// The rules of the file panes' actions: which context-menu items are shown and enabled, the
// texts of the delete confirmations, which files "Edit" opens, the checks of typed names, the
// archive names of compress and extract, and what a drag would do where it is.
import { baseName, mediaKind, plural, type Entry } from "./files";

export type Level = "read" | "upload" | "full";

/** What the menu needs to know of the pane, its tab and the other side. */
export interface MenuContext {
  remote: boolean;
  /** The pane's own side is there: always for this computer, a session for a site. */
  connected: boolean;
  /** The tab and both of its sides are connected. */
  bothConnected: boolean;
  transferLabel: string;
  mayWrite: boolean;
  mayChange: boolean;
  otherMayWrite: boolean;
  clipboard: { label: string } | null;
  keepsVersions: boolean;
  sftp: boolean;
  windows: boolean;
  selected: Entry[];
}

export type MenuAction =
  | "transfer"
  | "copySite"
  | "paste"
  | "open"
  | "preview"
  | "edit"
  | "newFolder"
  | "newFile"
  | "rename"
  | "compress"
  | "extract"
  | "permissions"
  | "delete"
  | "versions"
  | "search"
  | "refresh";

export interface MenuItem {
  action: MenuAction;
  label: string;
  enabled: boolean;
  separatorAfter?: boolean;
}

const ARCHIVE = /\.(zip|tar|tgz|tbz2|txz|tar\.gz|tar\.bz2|tar\.xz)$/i;

export function isArchive(name: string): boolean {
  return ARCHIVE.test(name);
}

/** The pane may write unless its level is read; it may change with no level or the full one. */
export function mayWrite(level: Level | null): boolean {
  return level !== "read";
}
export function mayChange(level: Level | null): boolean {
  return level === null || level === "full";
}

export function menuItems(c: MenuContext): MenuItem[] {
  const sel = c.selected;
  const n = sel.length;
  const files = sel.filter((e) => e.kind === "file");
  const one = n === 1 ? sel[0] : null;
  const remoteOk = (rule: boolean) => !c.remote || rule;
  const items: MenuItem[] = [{ action: "transfer", label: c.transferLabel, enabled: n > 0 && c.bothConnected && c.otherMayWrite }];
  if (c.remote) {
    items.push({ action: "copySite", label: "Copy to another site (Ctrl/⌘+C)", enabled: n > 0 && c.connected });
    items.push({
      action: "paste",
      label: c.clipboard ? `Paste ${c.clipboard.label}` : "Paste from another site",
      enabled: !!c.clipboard && c.connected && c.mayWrite,
    });
  }
  items.push({ action: "open", label: "Open", enabled: !!one && one.kind === "dir" });
  items.push({ action: "preview", label: "Preview (Space)", enabled: !!one && one.kind === "file" && !!mediaKind(one.name) && c.connected });
  items.push({
    action: "edit",
    label: files.length > 1 ? `Edit ${files.length} files (F4)` : "Edit (F4)",
    enabled: files.length > 0 && c.connected,
    separatorAfter: true,
  });
  items.push({ action: "newFolder", label: "New folder", enabled: remoteOk(c.mayWrite) });
  items.push({ action: "newFile", label: "New file…", enabled: c.connected && remoteOk(c.mayWrite) });
  items.push({ action: "rename", label: "Rename", enabled: n === 1 && remoteOk(c.mayChange) });
  if (c.remote && c.connected && c.sftp) {
    items.push({ action: "compress", label: "Compress on server…", enabled: n > 0 && c.mayChange });
    items.push({ action: "extract", label: "Extract on server…", enabled: !!one && isArchive(one.name) && c.mayChange });
  }
  items.push({ action: "permissions", label: "Permissions…", enabled: n > 0 && c.connected && (c.remote ? c.mayChange : !c.windows) });
  items.push({
    action: "delete",
    label: c.remote ? (c.keepsVersions ? "Delete (kept for restore)…" : "Delete…") : "Delete / Move to Trash…",
    enabled: n > 0 && remoteOk(c.mayChange),
    separatorAfter: true,
  });
  if (c.remote && c.keepsVersions) {
    items.push({
      action: "versions",
      label: one && one.kind === "file" ? `Earlier versions of ${one.name}…` : "JYR Safe Net: deleted here…",
      enabled: true,
    });
  }
  items.push({ action: "search", label: "Search in this folder…", enabled: c.connected });
  items.push({ action: "refresh", label: "Refresh", enabled: true });
  return items;
}

/** Where the menu opens: moved in so that it fits the window (30 px an item, separators included). */
export function menuPosition(x: number, y: number, itemCount: number, width: number, height: number): { left: number; top: number } {
  return { left: Math.max(0, Math.min(x, width - 220)), top: Math.max(0, Math.min(y, height - 30 * itemCount - 16)) };
}

/** "a, b, c" for up to five names, then ", and {k} more". */
function nameList(names: string[]): string {
  const shown = names.slice(0, 5).join(", ");
  return names.length > 5 ? `${shown}, and ${names.length - 5} more` : shown;
}

export interface RemoteDeleteTexts {
  title: string;
  message: string;
  confirmLabel: string;
  /** The typed check that follows: many items, or folders on a site that keeps nothing. */
  typed: { title: string; label: string } | null;
}

export function remoteDeleteTexts(entries: Entry[], keepsVersions: boolean): RemoteDeleteTexts {
  const n = entries.length;
  const d = entries.filter((e) => e.kind === "dir").length;
  const items = `${n} ${plural(n, "item")}`;
  let message = keepsVersions ? "JYR Safe Net keeps deleted items on this site; restore them from JYR Safe Net while they are kept. " : "";
  message += nameList(entries.map((e) => e.name));
  if (!keepsVersions) message += "\n\nServers have no trash: this cannot be undone.";
  if (d > 0) message += ` ${d} ${plural(d, "folder")} will be deleted with everything inside.`;
  let typed: RemoteDeleteTexts["typed"] = null;
  if (n >= 20 || (!keepsVersions && d > 0)) {
    typed = {
      title: n >= 20 ? `You are deleting ${n} items` : "Deleting folders for good",
      label: `${keepsVersions ? "Your department admins are told about large deletions. " : "Nothing comes back after this. "}Type DELETE to go ahead.`,
    };
  }
  return {
    title: keepsVersions ? `Delete ${items} on the server?` : `Permanently delete ${items} on the server?`,
    message,
    confirmLabel: keepsVersions ? "Delete" : "Delete permanently",
    typed,
  };
}

/** The typed answer that lets a delete go ahead. */
export function typedDeleteOk(answer: string | null): boolean {
  return answer !== null && answer.trim().toUpperCase() === "DELETE";
}

const EDIT_LIMIT = 5 * 1024 * 1024;

/** The files "Edit" opens: one file always; of several, no media and nothing over 5 MB, at most 30. */
export function editChoice(entries: Entry[]): { files: Entry[]; skipped: number } | { error: string } | null {
  const files = entries.filter((e) => e.kind === "file");
  if (files.length === 0) return null;
  if (files.length === 1) return { files, skipped: 0 };
  const kept = files.filter((e) => !mediaKind(e.name) && e.size <= EDIT_LIMIT);
  if (kept.length === 0) return { error: "None of the selected files can be edited as text (pictures, videos and files over 5 MB are skipped)." };
  if (kept.length > 30) return { error: "Select at most 30 files to edit at once." };
  return { files: kept, skipped: files.length - kept.length };
}

export function hasSlash(name: string): boolean {
  return name.includes("/") || name.includes("\\");
}

/** The suggested archive name and, for a typed one, its format. */
export function compressBase(entries: Entry[]): string {
  if (entries.length !== 1) return "archive";
  const name = entries[0].name;
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

export function archiveFormat(name: string): "zip" | "tar_gz" {
  return /\.(tar\.gz|tgz)$/i.test(name) ? "tar_gz" : "zip";
}

/** The name less its archive ending, for the folder that extract suggests. */
export function archiveStem(name: string): string {
  return name.replace(ARCHIVE, "") || name;
}

/** The toast after compressing: the archive's name, and a note when the server made a .tar.gz instead. */
export function compressedText(answer: string, chosen: string): string {
  const made = baseName(answer);
  return `Created ${made}${answer.endsWith(chosen) ? "" : " (the server has no zip, so it is a .tar.gz)"}.`;
}

// Dragging entries: where they would go and what it would do.

export interface DropTarget {
  /** The pane under the pointer, by its key. */
  pane: string;
  folder: string;
  /** A folder row or crumb (not just the pane's own folder). */
  onFolder: boolean;
  connected: boolean;
}

export type DragPlan =
  | { action: "none"; reason: string | null }
  | { action: "transfer"; entries: Entry[]; folder: string; label: string }
  | { action: "move"; entries: Entry[]; folder: string; label: string };

function what(entries: Entry[]): string {
  return entries.length === 1 ? `“${entries[0].name}”` : `${entries.length} items`;
}

function isInside(path: string, folder: string): boolean {
  return folder === path || folder.startsWith(path.endsWith("/") ? path : `${path}/`);
}

function parentOf(path: string): string {
  const at = path.lastIndexOf("/");
  return at > 0 ? path.slice(0, at) : "/";
}

/** The plan for dropping `entries` from pane `from` (whose transfer to a site is an upload when local). */
export function dragPlan(entries: Entry[], from: { pane: string; remote: boolean }, target: DropTarget | null, targetRemote: boolean): DragPlan {
  if (entries.length === 0 || !target) return { action: "none", reason: null };
  if (!target.connected) return { action: "none", reason: "Connect to a server first." };
  const folderName = baseName(target.folder) || target.folder;
  if (target.pane !== from.pane) {
    const verb = targetRemote ? "Upload" : "Download";
    return { action: "transfer", entries, folder: target.folder, label: `${verb} ${what(entries)} to ${folderName}` };
  }
  if (!target.onFolder) return { action: "none", reason: null };
  const movable = entries.filter((e) => !isInside(e.path, target.folder) && parentOf(e.path) !== target.folder);
  if (movable.length === 0) return { action: "none", reason: null };
  return { action: "move", entries: movable, folder: target.folder, label: `Move ${what(movable)} into ${folderName}` };
}

/** The toast after a move: what moved, then what could not. */
export function moveResultText(moved: Entry[], failed: { name: string; error: string }[], folder: string): { ok: string | null; errors: string | null } {
  const folderName = baseName(folder) || folder;
  return {
    ok: moved.length ? `Moved ${what(moved)} into ${folderName}.` : null,
    errors: failed.length ? failed.map((f) => `Could not move ${f.name}: ${f.error}`).join("; ") : null,
  };
}
