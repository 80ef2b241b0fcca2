// The store's side of the organisation: its reaction to the event "org" and the inbox.
import { beforeEach, describe, expect, it } from "vitest";
import type { StoreApi } from "zustand/vanilla";
import { createUiStore, freshPane, type Tab, type UiState } from "./store";
import { err, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { OrgMessage } from "./types";

const tab = (id: string, profileId: string | null, over: Partial<Tab> = {}): Tab => ({
  id, profileId, sessionId: profileId ? `s-${id}` : null, status: profileId ? "connected" : "disconnected", stage: "",
  title: id, error: null, local: freshPane("/home"), remote: freshPane(profileId ? "/srv" : ""), localSource: null, savedLocal: null,
  ...over,
});

const message = (id: number, over: Partial<OrgMessage> = {}): OrgMessage => ({
  id, body: `m${id}`, from_user_id: "u2", from_name: "Bea", audience: "user", at: 10, read: false, ...over,
});

const signedIn = { server_url: "https://org", signed_in: true, user: { id: "u1" }, blocked: null };

describe("the organisation in the store", () => {
  let fake: FakeBridge;
  let store: StoreApi<UiState>;

  beforeEach(async () => {
    fake = installFakeBridge();
    store = createUiStore();
    await store.getState().init();
    fake.calls.length = 0;
  });

  const commandsCalled = () => fake.calls.map((c) => c.cmd);

  it("disconnects organisation tabs on a block, keeps the others, then reloads status, sites and jobs", async () => {
    store.setState({
      tabs: [tab("own", "p1"), tab("dept", "org:s1"), tab("uses-dept", null, { localSource: "dept", savedLocal: freshPane("/mine") })],
    });
    fake.script("org_status", { value: { ...signedIn, signed_in: false, blocked: "your account has been blocked" } });
    await store.getState().handleOrg({ type: "blocked", reason: "your account has been blocked" });
    const [own, dept, uses] = store.getState().tabs;
    expect(own).toMatchObject({ status: "connected", sessionId: "s-own", error: null });
    expect(dept).toMatchObject({ status: "disconnected", sessionId: null, error: "your account has been blocked" });
    expect(dept.remote).toEqual(freshPane());
    expect(uses).toMatchObject({ localSource: null, local: freshPane("/mine") });
    expect(commandsCalled()).toEqual(["org_status", "list_profiles", "queue_list"]);
    expect(fake.callsOf("disconnect")).toEqual([]);
    expect(store.getState().org?.blocked).toBe("your account has been blocked");
  });

  it("adds a message once and toasts it every time", async () => {
    await store.getState().handleOrg({ type: "message", message: message(7, { audience: "all" }) });
    await store.getState().handleOrg({ type: "message", message: message(7, { audience: "all" }) });
    expect(store.getState().inbox).toEqual({ messages: [message(7, { audience: "all" })], unread: 1 });
    expect(store.getState().toasts.map((t) => [t.kind, t.text])).toEqual([
      ["info", "Bea to everyone: m7"],
      ["info", "Bea to everyone: m7"],
    ]);
  });

  it("reloads status, sites and inbox on a session or sites change, and says when the sites changed", async () => {
    fake.script("org_status", { value: signedIn });
    fake.script("org_messages", { value: { messages: [message(1), message(2, { read: true })], unread: 1 } });
    await store.getState().handleOrg({ type: "session" });
    expect(commandsCalled()).toEqual(["org_status", "list_profiles", "org_messages"]);
    expect(fake.callsOf("org_messages")).toEqual([{ since: null }]);
    expect(store.getState().inbox.unread).toBe(1);
    expect(store.getState().toasts).toEqual([]);
    await store.getState().handleOrg({ type: "sites" });
    expect(store.getState().toasts.map((t) => t.text)).toEqual(["Your department sites were updated."]);
  });

  it("loads the inbox only while signed in, and keeps it when the server fails", async () => {
    store.setState({ org: { ...signedIn, signed_in: false } });
    await store.getState().loadInbox();
    expect(fake.callsOf("org_messages")).toEqual([]);
    store.setState({ org: signedIn, inbox: { messages: [message(1)], unread: 1 } });
    fake.script("org_messages", err("CONNECTION", "offline"));
    await store.getState().loadInbox();
    expect(store.getState().inbox).toEqual({ messages: [message(1)], unread: 1 });
  });

  it("marks the unread messages read, also locally when the server fails", async () => {
    store.setState({ inbox: { messages: [message(1, { read: true }), message(2), message(3)], unread: 2 } });
    fake.script("org_mark_read", err("CONNECTION", "offline"));
    await store.getState().markInboxRead();
    expect(fake.callsOf("org_mark_read")).toEqual([{ ids: [2, 3] }]);
    expect(store.getState().inbox.unread).toBe(0);
    expect(store.getState().inbox.messages.every((m) => m.read)).toBe(true);
    await store.getState().markInboxRead();
    expect(fake.callsOf("org_mark_read").length).toBe(1);
  });

  it("sends the trimmed text and keeps the stored record; a failure is an error toast", async () => {
    fake.script("org_send_message", { value: message(9, { from_user_id: "u1", body: "Hi", read: true }) }, err("CONNECTION", "connection error: offline"));
    expect(await store.getState().sendMessage("  Hi \n")).toBe(true);
    expect(fake.callsOf("org_send_message")).toEqual([{ body: "Hi" }]);
    expect(store.getState().inbox).toEqual({ messages: [message(9, { from_user_id: "u1", body: "Hi", read: true })], unread: 0 });
    expect(await store.getState().sendMessage("again")).toBe(false);
    expect(store.getState().toasts.map((t) => [t.kind, t.text])).toEqual([["error", "connection error: offline"]]);
    expect(await store.getState().sendMessage("   ")).toBe(false);
    expect(fake.callsOf("org_send_message").length).toBe(2);
  });
});
