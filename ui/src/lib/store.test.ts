import { beforeEach, describe, expect, it } from "vitest";
import { createUiStore, LOG_LIMIT, type DialogSpec, type UiState } from "./store";
import { err, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { StoreApi } from "zustand/vanilla";
import type { ListedProfile } from "./types";
import { dispatchEvent } from "../bridge";

function profile(over: Partial<ListedProfile> = {}): ListedProfile {
  return {
    id: "p1", name: "Office", folder: null, protocol: "sftp", host: "files.example", port: 22, username: "ann",
    auth: { type: "password" }, remote_path: null, local_path: null, passive_mode: null, favorite: false,
    notes: null, web_url: null, web_root: null, proxy: null, jump: null, region: null, managed: false,
    keep_deleted_days: 0, versions_path: null, has_secret: false, ...over,
  };
}

const ok = { value: { session_id: "s1", label: "ann@files.example", home: "/home/ann" } };
const flush = () => new Promise((r) => setTimeout(r, 0));

/** Answers each dialog the flow opens with the next scripted answer and records what it showed. */
function answerDialogs(store: StoreApi<UiState>, answers: unknown[]): DialogSpec[] {
  const shown: DialogSpec[] = [];
  store.subscribe((s) => {
    if (s.dialog && !shown.includes(s.dialog.spec)) {
      shown.push(s.dialog.spec);
      const a = answers.shift();
      queueMicrotask(() => store.getState().closeDialog(a));
    }
  });
  return shown;
}

describe("connect flow", () => {
  let fake: FakeBridge;
  let store: StoreApi<UiState>;
  let tab: string;

  async function start(p: ListedProfile) {
    fake.script("get_settings", { value: { theme: "system" } });
    fake.script("list_profiles", { value: [p] });
    fake.script("get_logs", { value: [] });
    fake.script("queue_list", { value: [] });
    fake.script("local_home", { value: "/home/ann" });
    store = createUiStore();
    await store.getState().init();
    tab = store.getState().activeTabId;
  }
  const theTab = () => store.getState().tabs.find((t) => t.id === tab)!;

  beforeEach(() => {
    fake = installFakeBridge();
  });

  it("connects and takes the session, label and home of the reply", async () => {
    await start(profile());
    fake.script("connect", ok);
    await store.getState().connectTab(tab, "p1", "pw", true);
    expect(fake.callsOf("connect")).toEqual([{ profileId: "p1", secret: "pw", remember: true }]);
    expect(theTab()).toMatchObject({ status: "connected", sessionId: "s1", stage: "ann@files.example", title: "Office" });
    expect(theTab().remote.home).toBe("/home/ann");
  });

  it("trusts an unknown host key when accepted and tries again", async () => {
    await start(profile());
    fake.script("connect", err("AUTH_HOSTKEY_UNKNOWN", "unknown", { fingerprint: "SHA256:abc", algorithm: "ssh-ed25519" }), ok);
    const shown = answerDialogs(store, [true]);
    await store.getState().connectTab(tab, "p1", null, false);
    expect(shown[0]).toEqual({ kind: "hostkey", host: "files.example:22", algorithm: "ssh-ed25519", fingerprint: "SHA256:abc" });
    expect(fake.callsOf("trust_host_key")).toEqual([{ host: "files.example", port: 22, algorithm: "ssh-ed25519", fingerprint: "SHA256:abc" }]);
    expect(theTab().status).toBe("connected");
  });

  it("leaves the tab disconnected without an error when the host key is refused", async () => {
    await start(profile());
    fake.script("connect", err("AUTH_HOSTKEY_UNKNOWN", "unknown", { fingerprint: "f", algorithm: "a" }));
    answerDialogs(store, [false]);
    await store.getState().connectTab(tab, "p1", null, false);
    expect(fake.callsOf("trust_host_key")).toEqual([]);
    expect(theTab()).toMatchObject({ status: "disconnected", error: null });
  });

  it("refuses a changed host key with the safety error", async () => {
    await start(profile());
    fake.script("connect", err("AUTH_HOSTKEY_MISMATCH"));
    const shown = answerDialogs(store, [false]);
    await store.getState().connectTab(tab, "p1", null, false);
    expect(shown[0].kind).toBe("mismatch");
    expect(theTab()).toMatchObject({ status: "error", error: "Host key changed. Connection refused for your safety." });
  });

  it("leaves a password dialog cancelled on the first attempt disconnected without an error", async () => {
    await start(profile());
    fake.script("connect", err("AUTH_PASSWORD_REQUIRED"));
    const shown = answerDialogs(store, [null]);
    await store.getState().connectTab(tab, "p1", null, false);
    expect(shown[0]).toEqual({ kind: "password", title: "Password for Office", message: "Enter the password for ann@files.example.", showRemember: true });
    expect(theTab()).toMatchObject({ status: "disconnected", error: null });
    expect(fake.callsOf("connect").length).toBe(1);
  });

  it("asks again after rejected credentials and shows the fourth failure as the tab's error", async () => {
    await start(profile());
    fake.script("connect", err("AUTH_FAILED", "Authentication failed"));
    const answers = [1, 2, 3].map((n) => ({ secret: `pw${n}`, remember: false }));
    const shown = answerDialogs(store, answers);
    await store.getState().connectTab(tab, "p1", "pw0", true);
    expect(shown.map((d) => d.kind === "password" && d.title)).toEqual(["Login failed", "Login failed", "Login failed"]);
    expect(fake.callsOf("connect").map((a) => a.secret)).toEqual(["pw0", "pw1", "pw2", "pw3"]);
    expect(theTab()).toMatchObject({ status: "error", error: "Authentication failed" });
  });

  it("does not ask for a password again for a key-file login", async () => {
    await start(profile({ auth: { type: "key_file", path: "/k" } }));
    fake.script("connect", err("AUTH_FAILED", "key refused"));
    const shown = answerDialogs(store, []);
    await store.getState().connectTab(tab, "p1", null, false);
    expect(shown).toEqual([]);
    expect(theTab()).toMatchObject({ status: "error", error: "key refused" });
  });

  it("disconnects a session that arrives after the tab moved to another site", async () => {
    await start(profile());
    let release!: () => void;
    fake.script("connect", () => new Promise((r) => (release = () => r(ok.value))));
    const flow = store.getState().connectTab(tab, "p1", null, false);
    await flush();
    store.setState((s) => ({ tabs: s.tabs.map((t) => ({ ...t, profileId: "other" })) }));
    release();
    await flow;
    expect(fake.callsOf("disconnect")).toEqual([{ sessionId: "s1" }]);
    expect(theTab().sessionId).toBeNull();
  });

  it("asks before plain FTP and stops when refused", async () => {
    await start(profile({ protocol: "ftp", port: 21 }));
    const shown = answerDialogs(store, [false]);
    await store.getState().connectTab(tab, "p1", null, false);
    expect(shown[0]).toMatchObject({ kind: "confirm", title: "Unencrypted connection", confirmLabel: "Connect anyway", danger: true });
    expect((shown[0] as { message: string }).message.split("\n\n")[1]).toBe("Use SFTP or FTPS if files.example supports it.");
    expect(fake.callsOf("connect")).toEqual([]);
  });

  it("shows any other error as the tab's error", async () => {
    await start(profile());
    fake.script("connect", err("CONNECTION", "connection refused"));
    await store.getState().connectTab(tab, "p1", null, false);
    expect(theTab()).toMatchObject({ status: "error", error: "connection refused" });
  });
});

describe("store", () => {
  it("keeps the newest 5000 log entries", async () => {
    const fake = installFakeBridge();
    fake.script("list_profiles", { value: [] });
    fake.script("get_logs", { value: Array.from({ length: LOG_LIMIT }, (_, i) => ({ ts: i, level: "info", message: `m${i}` })) });
    const store = createUiStore();
    await store.getState().init();
    dispatchEvent("log", { ts: 1, level: "info", message: "new" });
    const logs = store.getState().logs;
    expect(logs.length).toBe(LOG_LIMIT);
    expect(logs[0].message).toBe("m1");
    expect(logs[LOG_LIMIT - 1].message).toBe("new");
  });

  it("replaces the whole job map on queue_changed", async () => {
    const fake = installFakeBridge();
    fake.script("queue_list", { value: [{ id: "a", state: "queued" }] }, { value: [{ id: "b", state: "queued" }] });
    const store = createUiStore();
    await store.getState().init();
    store.getState().handleEngine({ type: "queue_changed" });
    await flush();
    expect(Object.keys(store.getState().jobs)).toEqual(["b"]);
  });

  it("puts a folder's files in the order they were queued when their own events came first", () => {
    installFakeBridge();
    const store = createUiStore();
    const job = (id: string, state: string, version: number) => ({ id, parent_id: "f", state, version, priority: 0, created_at: 1 });
    // The workers of c and a ran before the announcement of a, b, c.
    store.getState().handleEngine({ type: "job_updated", job: job("c", "completed", 3) });
    store.getState().handleEngine({ type: "job_updated", job: job("a", "active", 2) });
    store.getState().handleEngine({ type: "jobs_added", jobs: [job("a", "queued", 0), job("b", "queued", 0), job("c", "queued", 0)] });
    const jobs = store.getState().jobs;
    expect(Object.keys(jobs)).toEqual(["a", "b", "c"]);
    expect(Object.values(jobs).map((j) => j.state)).toEqual(["active", "queued", "completed"]);
  });

  it("saves a quick-connect site and connects the active tab with the typed password", async () => {
    const fake = installFakeBridge();
    const saved = profile({ id: "q1", folder: "Quick Connect", auth: { type: "ask" } });
    fake.script("list_profiles", { value: [] }, { value: [saved] });
    fake.script("save_profile", { value: saved });
    fake.script("connect", ok);
    const store = createUiStore();
    await store.getState().init();
    const { id: _id, has_secret: _h, ...site } = saved;
    await store.getState().quickConnect({ ...site, id: "" }, "secret");
    const req = fake.callsOf("save_profile")[0].req as Record<string, unknown>;
    expect(req).toMatchObject({ secret: null, remember: false, proxy_secret: null, jump_secret: null });
    expect(fake.callsOf("connect")).toEqual([{ profileId: "q1", secret: "secret", remember: false }]);
  });
});
