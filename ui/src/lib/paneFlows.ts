// What a file pane's actions do: the questions they ask, the commands they send (local or
// remote by the pane's side) and the toasts and refreshes that follow.
import type { StoreApi } from "zustand/vanilla";
import { commandClient, errorText, has } from "./commands";
import { joinPath, plural, type Entry } from "./files";
import {
  archiveFormat,
  archiveStem,
  compressBase,
  compressedText,
  editChoice,
  hasSlash,
  moveResultText,
  remoteDeleteTexts,
  typedDeleteOk,
} from "./fileRules";
import { createTransfers, levelOf, otherSide, paneOwner, type Side } from "./transfers";
import type { UiState } from "./store";
import { openTool } from "./tools";

export function paneFlows(store: StoreApi<UiState>, tabId: string, side: Side) {
  const s = () => store.getState();
  const transfers = createTransfers(store);
  const tab = () => s().tabs.find((t) => t.id === tabId);
  const owner = () => {
    const t = tab();
    return t ? paneOwner(s().tabs, t, side) : null;
  };
  const folder = () => tab()?.[side].path ?? "/";
  const join = (name: string) => joinPath(folder(), name, !owner()?.remote);
  const refresh = () => s().refresh(tabId, side);
  const fail = (e: unknown) => s().toast("error", errorText(e));
  /** The pane's session, or the refusal when its site is not connected. */
  const session = (): string | null | false => {
    const o = owner();
    if (!o) return false;
    if (!o.remote) return null;
    if (!o.connected) {
      s().toast("error", "Connect to a server first.");
      return false;
    }
    return o.sessionId;
  };
  const prompt = (title: string, label: string, initial: string) =>
    s().showDialog<string | null>({ kind: "prompt", title, label, initial });
  const names = () => new Set(((tab()?.[side].listing as { entries?: Entry[] } | null)?.entries ?? []).map((e) => e.name));

  async function openEditor(files: Entry[]) {
    const o = owner();
    if (!o) return false;
    const profile = o.profileId ? s().profiles.find((p) => p.id === o.profileId) : undefined;
    const targets = files.map((e) => ({
      side: o.remote ? "remote" : "local",
      sessionId: o.remote ? o.sessionId : null,
      path: e.path,
      name: e.name,
      location: o.remote ? o.tab?.title ?? "" : "This computer",
      tabId,
      webUrl: profile?.web_url ?? null,
      webRoot: profile?.web_root ?? null,
    }));
    try {
      await commandClient.openEditor(targets);
      return true;
    } catch (e) {
      fail(e);
      return false;
    }
  }

  return {
    transfers,

    /** The transfer button, Ctrl+Enter, a double-clicked file: to the other side's folder. */
    async transfer(entries: Entry[]) {
      const t = tab();
      if (!t || entries.length === 0) return;
      const mine = paneOwner(s().tabs, t, side);
      const other = paneOwner(s().tabs, t, otherSide(side));
      if (t.status !== "connected" || !mine.connected || !other.connected) {
        s().toast("error", "Connect to a server first.");
        return;
      }
      if (levelOf(s().org, other.profileId) === "read") {
        s().toast("error", "Your access to this site is read-only. Ask your department admin for upload access.");
        return;
      }
      await transfers.enqueue(tabId, side, entries);
    },

    async newFolder() {
      const name = await prompt("New folder", "Folder name", "New folder");
      if (!name) return;
      if (hasSlash(name)) return void s().toast("error", "Folder names cannot contain slashes.");
      const sid = session();
      if (sid === false) return;
      try {
        if (sid) await commandClient.remoteMkdir(sid, join(name));
        else await commandClient.localMkdir(join(name));
      } catch (e) {
        fail(e);
      }
      await refresh();
    },

    async newFile() {
      const name = await prompt("New file", "File name", "untitled.txt");
      if (!name) return;
      if (hasSlash(name)) return void s().toast("error", "File names cannot contain slashes.");
      if (names().has(name)) return void s().toast("error", `${name} already exists here.`);
      const sid = session();
      if (sid === false) return;
      const path = join(name);
      try {
        if (sid) await commandClient.remoteWriteText(sid, path, "", null, null);
        else await commandClient.localWriteText(path, "", null, null);
      } catch (e) {
        fail(e);
        return;
      }
      await refresh();
      if (has("open_editor")) await openEditor([{ name, path, kind: "file", size: 0, modified: null, permissions: null, hidden: false, owner: null, group: null }]);
    },

    async rename(entry: Entry) {
      const name = await prompt("Rename", `New name for “${entry.name}”`, entry.name);
      if (!name || name === entry.name) return;
      if (hasSlash(name)) return void s().toast("error", "Names cannot contain slashes.");
      const sid = session();
      if (sid === false) return;
      try {
        if (sid) await commandClient.remoteRename(sid, entry.path, join(name));
        else await commandClient.localRename(entry.path, join(name));
      } catch (e) {
        fail(e);
      }
      await refresh();
    },

    async remove(entries: Entry[], keepsVersions: boolean) {
      if (entries.length === 0) return;
      const o = owner();
      if (!o) return;
      if (!o.remote) {
        const answer = await s().showDialog<"trash" | "permanent" | null>({ kind: "deleteLocal", names: entries.map((e) => e.name) });
        if (!answer) return;
        try {
          await commandClient.localDelete(entries.map((e) => e.path), answer === "permanent");
        } catch (e) {
          fail(e);
        }
        await refresh();
        return;
      }
      const sid = session();
      if (!sid) return;
      // The words must say what the program will do now: it keeps copies as the site's
      // profile stands at this moment, which may have changed since the pane last asked.
      const keeps = has("remote_has_versions")
        ? await (commandClient.remoteHasVersions(sid) as Promise<boolean>).then((v) => v === true, () => keepsVersions)
        : keepsVersions;
      const texts = remoteDeleteTexts(entries, keeps);
      const ok = await s().showDialog<boolean>({ kind: "confirm", title: texts.title, message: texts.message, confirmLabel: texts.confirmLabel, danger: true });
      if (!ok) return;
      if (texts.typed) {
        const typed = await prompt(texts.typed.title, texts.typed.label, "");
        if (!typedDeleteOk(typed)) {
          if (typed !== null) s().toast("info", "Nothing was deleted.");
          return;
        }
      }
      try {
        await commandClient.remoteDelete(sid, entries.map((e) => e.path));
      } catch (e) {
        fail(e);
      }
      await refresh();
    },

    async edit(entries: Entry[]) {
      const choice = editChoice(entries);
      if (!choice) return;
      if (session() === false) return;
      if ("error" in choice) return void s().toast("error", choice.error);
      const opened = await openEditor(choice.files);
      if (opened && choice.skipped) {
        s().toast("info", `Opened ${choice.files.length} files. Skipped ${choice.skipped} that aren't text or are over 5 MB.`);
      }
    },

    async compress(entries: Entry[]) {
      const sid = session();
      if (!sid || entries.length === 0) return;
      const name = await prompt("Compress on the server", "Archive name (.zip or .tar.gz)", `${compressBase(entries)}.zip`);
      if (!name) return;
      if (hasSlash(name)) return void s().toast("error", "Names cannot contain slashes.");
      const working = s().toast("info", `Compressing ${entries.length} ${plural(entries.length, "item")} on the server…`);
      try {
        const made = String(await commandClient.remoteCompress(sid, entries.map((e) => e.path), join(name), archiveFormat(name)));
        s().dismissToast(working);
        s().toast("success", compressedText(made, name));
      } catch (e) {
        s().dismissToast(working);
        fail(e);
      }
      await refresh();
    },

    async extract(entry: Entry) {
      const sid = session();
      if (!sid) return;
      const dest = await prompt(`Extract ${entry.name}`, "Into folder (existing files are replaced)", join(archiveStem(entry.name)));
      if (!dest) return;
      const working = s().toast("info", `Extracting ${entry.name} on the server…`);
      try {
        await commandClient.remoteExtract(sid, entry.path, dest);
        s().dismissToast(working);
        s().toast("success", `Extracted ${entry.name}.`);
      } catch (e) {
        s().dismissToast(working);
        fail(e);
      }
      await refresh();
    },

    /** Renames each entry into the folder, one by one, then says what moved. */
    async move(entries: Entry[], into: string) {
      const o = owner();
      if (!o) return;
      if (o.remote && !o.sessionId) return void s().toast("error", "Connect to a server first.");
      const moved: Entry[] = [];
      const failed: { name: string; error: string }[] = [];
      for (const e of entries) {
        const to = joinPath(into, e.name, !o.remote);
        try {
          if (o.remote) await commandClient.remoteRename(o.sessionId, e.path, to);
          else await commandClient.localRename(e.path, to);
          moved.push(e);
        } catch (err) {
          failed.push({ name: e.name, error: errorText(err) });
        }
      }
      await refresh();
      const r = moveResultText(moved, failed, into);
      if (r.ok) s().toast("success", r.ok);
      if (r.errors) s().toast("error", r.errors);
    },

    permissions(entries: Entry[]) {
      if (entries.length && session() !== false) openTool(store, { kind: "permissions", tabId, side, entries });
    },
    versions(name: string | null) {
      openTool(store, { kind: "versions", tabId, side, folder: folder(), name });
    },
    search() {
      openTool(store, { kind: "search", tabId, side });
    },
  };
}

export type PaneFlows = ReturnType<typeof paneFlows>;
