import { beforeEach, describe, expect, it } from "vitest";
import type { StoreApi } from "zustand/vanilla";
import { err, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { Entry } from "./files";
import { paneFlows } from "./paneFlows";
import { createUiStore, freshPane, type DialogSpec, type UiState } from "./store";

function entry(name: string, over: Partial<Entry> = {}): Entry {
  return { name, path: `/srv/${name}`, kind: "file", size: 10, modified: null, permissions: null, hidden: false, owner: null, group: null, ...over };
}

describe("the pane's flows on a site", () => {
  let fake: FakeBridge;
  let store: StoreApi<UiState>;
  let shown: DialogSpec[];
  let answers: unknown[];

  beforeEach(() => {
    fake = installFakeBridge();
    fake.script("remote_list", { value: { path: "/srv", parent: "/", entries: [entry("a.txt")] } });
    store = createUiStore();
    store.setState({
      tabs: [{
        id: "t1", profileId: "p1", sessionId: "s1", status: "connected", stage: "ann@host", title: "Office", error: null,
        local: freshPane("/home/ann"), remote: { ...freshPane("/srv"), listing: { path: "/srv", parent: "/", entries: [entry("a.txt")] } },
        localSource: null, savedLocal: null,
      }],
      activeTabId: "t1",
    });
    shown = [];
    answers = [];
    store.subscribe((s) => {
      if (s.dialog && !shown.includes(s.dialog.spec)) {
        shown.push(s.dialog.spec);
        const a = answers.shift();
        queueMicrotask(() => store.getState().closeDialog(a));
      }
    });
  });
  const toasts = () => store.getState().toasts.map((t) => t.text);
  const twenty = Array.from({ length: 20 }, (_, i) => entry(`f${i}`));

  it.each<[string, unknown, boolean, string[]]>([
    ["the word with a blank goes ahead", "delete ", true, []],
    ["another word deletes nothing and says so", "DEL", false, ["Nothing was deleted."]],
    ["a cancelled prompt deletes nothing and says nothing", null, false, []],
  ])("twenty files on a site without versions: %s", async (_, typed, deleted, said) => {
    answers.push(true, typed);
    await paneFlows(store, "t1", "remote").remove(twenty, false);
    expect(shown.map((d) => d.kind)).toEqual(["confirm", "prompt"]);
    expect(fake.callsOf("remote_delete").length).toBe(deleted ? 1 : 0);
    if (deleted) expect(fake.callsOf("remote_delete")[0]).toEqual({ sessionId: "s1", targets: twenty.map((e) => e.path) });
    expect(toasts()).toEqual(said);
  });

  it("one folder asks for the word only where nothing is kept", async () => {
    fake.script("remote_has_versions", { value: true });
    answers.push(true);
    await paneFlows(store, "t1", "remote").remove([entry("site", { kind: "dir" })], true);
    expect(shown.map((d) => d.kind)).toEqual(["confirm"]);
    expect(fake.callsOf("remote_delete").length).toBe(1);
  });

  it.each<[string, boolean, boolean, string]>([
    ["copies kept since the pane asked", false, true, "Delete 1 item on the server?"],
    ["copies no longer kept", true, false, "Permanently delete 1 item on the server?"],
  ])("the delete dialog says what the program will do now: %s", async (_, paneFlag, now, title) => {
    fake.script("remote_has_versions", { value: now });
    answers.push(false);
    await paneFlows(store, "t1", "remote").remove([entry("a.txt")], paneFlag);
    expect(shown.map((d) => (d.kind === "confirm" ? d.title : d.kind))).toEqual([title]);
  });

  it("renames to the same folder, refuses slashes and sends nothing for the old name", async () => {
    answers.push("b.txt", "x/y", "a.txt");
    const flows = paneFlows(store, "t1", "remote");
    await flows.rename(entry("a.txt"));
    await flows.rename(entry("a.txt"));
    await flows.rename(entry("a.txt"));
    expect(fake.callsOf("remote_rename")).toEqual([{ sessionId: "s1", from: "/srv/a.txt", to: "/srv/b.txt" }]);
    expect(toasts()).toEqual(["Names cannot contain slashes."]);
  });

  it("refuses a new file whose name is taken and shows a failing command's message", async () => {
    fake.script("remote_mkdir", err("PERMISSION_DENIED", "permission denied: /srv/x"));
    answers.push("a.txt", "x");
    const flows = paneFlows(store, "t1", "remote");
    await flows.newFile();
    await flows.newFolder();
    expect(fake.callsOf("remote_write_text")).toEqual([]);
    expect(toasts()).toEqual(["a.txt already exists here.", "permission denied: /srv/x"]);
  });

  it("edits one big file, skips it beside a small one, and refuses 31 files", async () => {
    const flows = paneFlows(store, "t1", "remote");
    const big = entry("dump.sql", { size: 20 * 1024 * 1024 });
    await flows.edit([big]);
    await flows.edit([big, entry("notes.txt")]);
    await flows.edit(Array.from({ length: 31 }, (_, i) => entry(`f${i}.txt`)));
    expect(fake.callsOf("open_editor").map((c) => (c.targets as { name: string; location: string }[]).map((t) => `${t.name}@${t.location}`))).toEqual([
      ["dump.sql@Office"],
      ["notes.txt@Office"],
    ]);
    expect(toasts()).toEqual(["Opened 1 files. Skipped 1 that aren't text or are over 5 MB.", "Select at most 30 files to edit at once."]);
  });

  it("uploads from this computer into the site's folder and refuses a read-only organisation site", async () => {
    await paneFlows(store, "t1", "local").transfer([entry("a.txt", { path: "/home/ann/a.txt" })]);
    expect(fake.callsOf("queue_add")).toEqual([
      { items: [{ profile_id: "p1", direction: "upload", local_path: "/home/ann/a.txt", remote_path: "/srv/a.txt", is_dir: false, size: 10 }] },
    ]);
    store.setState({ org: { signed_in: true, levels: { p1: "read" } } });
    await paneFlows(store, "t1", "local").transfer([entry("a.txt")]);
    expect(toasts()).toEqual(["Your access to this site is read-only. Ask your department admin for upload access."]);
  });
});
