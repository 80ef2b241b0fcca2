import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  addSharedFolder,
  blockedText,
  composePlaceholder,
  gateTitle,
  lastComponent,
  messageMeta,
  messageToast,
  orgScreen,
  pollDeviceCode,
  remoteAccessSaved,
  remoteStatusLine,
  shareName,
  shortPath,
  signInOffer,
  withMessage,
} from "./org";
import type { OrgMessage, OrgStatus, RemoteAccess, RemoteAccessStatus } from "./types";

const status = (over: Partial<OrgStatus>): OrgStatus => ({ server_url: "https://org.example", signed_in: false, blocked: null, ...over });

const message = (over: Partial<OrgMessage> = {}): OrgMessage => ({
  id: 1, body: "Hello", from_user_id: "u2", from_name: "Bea Boss", audience: "user", at: 100, read: false, ...over,
});

describe("which screen covers the window", () => {
  it.each([
    ["no status yet", null, null],
    ["no server", status({ server_url: null }), null],
    ["signed out", status({}), "gate"],
    ["signed in", status({ signed_in: true }), null],
    ["blocked", status({ blocked: "your account has been blocked" }), "lock"],
    ["blocked while the status still says signed in", status({ signed_in: true, blocked: "gone" }), "lock"],
  ])("%s", (_, org, screen) => {
    expect(orgScreen(org)).toBe(screen);
  });

  it("writes the reason as a sentence, without doubling its full stop", () => {
    expect(blockedText("your account has been blocked by an administrator")).toBe("Your account has been blocked by an administrator.");
    expect(blockedText("Already a sentence.")).toBe("Already a sentence.");
  });
});

describe("what the gate offers", () => {
  it.each([
    ["email and registration", { name: "Acme", email_login: true, registration: true }, { name: "Acme", tulvex: false, email: true, registration: true, browser: false }],
    ["email sign-in follows registration when it is not said", { registration: true }, { email: true, registration: true, browser: false }],
    ["neither: email off", { registration: false }, { email: false, browser: true, browserEnabled: false }],
    ["the browser sign-in only with the test login", { test_login: true }, { email: false, browser: true, browserEnabled: true }],
    ["the identity service, no browser button", { tulvex_client_id: "client-1", email_login: false }, { tulvex: true, email: false, browser: false }],
    ["a configuration that is no object", [], { name: "your organisation", email: false, browser: true, browserEnabled: false }],
  ])("%s", (_, config, expected) => {
    expect(signInOffer(config)).toMatchObject(expected);
  });

  it("titles the gate by mode, and a pending code always signs in", () => {
    const offer = signInOffer({ name: "Acme" });
    expect(gateTitle("signIn", false, offer)).toBe("Sign in to Acme");
    expect(gateTitle("register", false, offer)).toBe("Create your account");
    expect(gateTitle("register", true, offer)).toBe("Sign in to Acme");
    expect(gateTitle("signIn", false, signInOffer(null))).toBe("Sign in to your organisation");
  });
});

describe("polling a device code", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function run(answers: (string | Error)[]) {
    const seen: string[] = [];
    const poll = vi.fn(async () => {
      const a = answers.shift() ?? "pending";
      if (a instanceof Error) throw a;
      return a;
    });
    const stop = pollDeviceCode("AB12", {
      poll,
      done: () => seen.push("done"),
      expired: () => seen.push("expired"),
      waiting: () => seen.push("waiting"),
      failed: (e) => seen.push(`failed ${(e as Error).message}`),
    });
    return { seen, poll, stop };
  }

  it("asks every 2 seconds, goes on after a failure, and ends on done", async () => {
    const { seen, poll } = run(["pending", new Error("offline"), "slow_down", "done"]);
    await vi.advanceTimersByTimeAsync(1999);
    expect(poll).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(poll).toHaveBeenCalledWith("AB12");
    await vi.advanceTimersByTimeAsync(6000);
    expect(seen).toEqual(["waiting", "failed offline", "waiting", "done"]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(poll).toHaveBeenCalledTimes(4);
  });

  it("ends on expired", async () => {
    const { seen, poll } = run(["expired"]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(seen).toEqual(["expired"]);
    expect(poll).toHaveBeenCalledTimes(1);
  });

  it("stops at once, also with a poll in flight whose answer then goes nowhere", async () => {
    let answer: (s: string) => void = () => undefined;
    const seen: string[] = [];
    const poll = vi.fn(() => new Promise<string>((r) => (answer = r)));
    const stop = pollDeviceCode("C", { poll, done: () => seen.push("done"), expired: () => seen.push("expired"), waiting: () => seen.push("waiting"), failed: () => seen.push("failed") });
    await vi.advanceTimersByTimeAsync(2000);
    stop();
    answer("done");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(seen).toEqual([]);
    expect(poll).toHaveBeenCalledTimes(1);
  });
});

describe("messages", () => {
  it("toasts the sender and the first 120 characters", () => {
    expect(messageToast(message({ audience: "all", body: "Servers down tonight" }))).toBe("Bea Boss to everyone: Servers down tonight");
    const long = "x".repeat(121);
    expect(messageToast(message({ body: long }))).toBe(`Bea Boss: ${"x".repeat(120)}…`);
    expect(messageToast(message({ body: "x".repeat(120) }))).toBe(`Bea Boss: ${"x".repeat(120)}`);
  });

  it("adds a message once: a known id neither comes again nor counts as unread", () => {
    const one = withMessage({ messages: [], unread: 0 }, message(), true);
    expect(one).toEqual({ messages: [message()], unread: 1 });
    expect(withMessage(one, message({ body: "again" }), true)).toBe(one);
    expect(withMessage(one, message({ id: 2 }), false).unread).toBe(1);
  });

  it("names the user's own messages You and marks those to everyone", () => {
    const org = status({ signed_in: true, user: { id: "u1" }, department: { name: "Research" } });
    expect(messageMeta(message({ from_user_id: "u1" }), org, "12:00")).toBe("You · 12:00");
    expect(messageMeta(message({ audience: "all" }), org, "12:00")).toBe("Bea Boss · to everyone · 12:00");
    expect(messageMeta(message({ from_user_id: undefined }), status({ user: null }), "t")).toBe("Bea Boss · t");
    expect(composePlaceholder(org)).toBe("Write to the Research admins…");
    expect(composePlaceholder(status({ department: null }))).toBe("Write to the department admins…");
  });
});

describe("shared folders", () => {
  const none: RemoteAccess = { enabled: false, folders: [] };

  it("names a folder after its last component, with a number when the name is taken", () => {
    let ra = addSharedFolder(none, "/home/ann/Photos");
    expect(ra).toEqual({ enabled: true, folders: [{ name: "Photos", path: "/home/ann/Photos", readOnly: false }] });
    ra = addSharedFolder(ra, "/media/usb/Photos/");
    ra = addSharedFolder(ra, "D:\\Backup\\Photos");
    expect(ra.folders.map((f) => f.name)).toEqual(["Photos", "Photos 2", "Photos 3"]);
  });

  it("changes nothing for a folder that is listed already", () => {
    const ra = addSharedFolder({ enabled: false, folders: [{ name: "Work", path: "/srv/work", readOnly: true }] }, "/srv/work");
    expect(ra).toEqual({ enabled: false, folders: [{ name: "Work", path: "/srv/work", readOnly: true }] });
  });

  it("takes the whole path when no component is left", () => {
    expect(lastComponent("/")).toBe("/");
    expect(lastComponent("C:\\")).toBe("C:");
    expect(lastComponent("/a/b//")).toBe("b");
  });

  it("drops the characters a shared name cannot hold", () => {
    expect(shareName("a/b\\c:d e")).toBe("abcd e");
  });

  it("shortens a long path in its middle", () => {
    expect(shortPath("/home/ann/Photos")).toBe("/home/ann/Photos");
    expect(shortPath("/home/ann/Documents/Projects/2024/Customer Alpha/Final photos")).toBe("/home/ann/…/Customer Alpha/Final photos");
  });

  it("compares the form with the stored value as JSON, a missing value as off with no folders", () => {
    expect(remoteAccessSaved(undefined, { enabled: false, folders: [] })).toBe(true);
    expect(remoteAccessSaved({ enabled: true, folders: [] }, null)).toBe(false);
    const f = { name: "A", path: "/a", readOnly: false };
    expect(remoteAccessSaved({ enabled: true, folders: [f] }, { enabled: true, folders: [{ ...f }] })).toBe(true);
    expect(remoteAccessSaved({ enabled: true, folders: [f] }, { enabled: true, folders: [{ ...f, readOnly: true }] })).toBe(false);
  });

  it.each<[string, RemoteAccessStatus | null, boolean, { text: string; tone: string } | null]>([
    ["nothing before the first status", null, true, null],
    ["unsaved changes first", { state: "on", folders: 1 }, false, { text: "Save to apply your changes.", tone: "muted" }],
    ["on with one folder", { state: "on", folders: 1 }, true, { text: "On: your other devices can open this folder while this computer is on.", tone: "plain" }],
    ["on with three", { state: "on", folders: 3 }, true, { text: "On: your other devices can open these 3 folders while this computer is on.", tone: "plain" }],
    ["connecting", { state: "connecting" }, true, { text: "Connecting to the server…", tone: "plain" }],
    ["a problem", { state: "problem", message: "The server stopped answering." }, true, { text: "The server stopped answering. Trying again shortly.", tone: "warn" }],
    ["off with its reason", { state: "off", reason: "Choose at least one folder to share." }, true, { text: "Choose at least one folder to share.", tone: "muted" }],
  ])("status line: %s", (_, s, saved, line) => {
    expect(remoteStatusLine(s, saved)).toEqual(line);
  });
});
