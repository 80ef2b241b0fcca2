// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { installHostRequests } from "../bridge";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { remoteAccessSaved } from "../lib/org";
import { uiStore } from "../lib/store";
import type { OrgMessage, RemoteAccess } from "../lib/types";
import { MessagesPanel } from "./MessagesPanel";
import { RemoteAccessSection } from "./OrgSettings";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === label) as HTMLButtonElement | undefined;
const click = (el: Element | undefined) => act(async () => (el as HTMLElement).click());
const setValue = (el: HTMLInputElement | HTMLTextAreaElement, value: string) =>
  act(async () => {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
const status = () => document.querySelector("[data-remote-status]")?.textContent ?? null;

let root: Root;
let fake: FakeBridge;

beforeEach(() => {
  fake = installFakeBridge();
  document.body.innerHTML = '<div id="root"></div>';
  root = createRoot(document.getElementById("root")!);
});
afterEach(async () => {
  await act(async () => root.unmount());
  installHostRequests(null);
});

describe("the remote-access section", () => {
  const stored: RemoteAccess = { enabled: true, folders: [{ name: "Photos", path: "/home/ann/Photos", readOnly: false }] };
  let form: RemoteAccess | null = null;

  // The section inside a working copy, as the settings dialog holds it.
  function Harness({ initial }: { initial: RemoteAccess }) {
    const [work, setWork] = useState(initial);
    form = work;
    return <RemoteAccessSection value={work} saved={remoteAccessSaved(work, stored)} onChange={setWork} />;
  }

  it("follows the host's status, and asks to save while the form differs", async () => {
    fake.script("remote_access_status", { value: { state: "connecting" } });
    await act(async () => root.render(<Harness initial={stored} />));
    expect(status()).toBe("Connecting to the server…");
    await act(async () => fake.send("remote-access", { state: "on", folders: 1 }));
    expect(status()).toBe("On: your other devices can open this folder while this computer is on.");
    await click(document.querySelector(".share-row .check input") ?? undefined);
    expect(form?.folders[0].readOnly).toBe(true);
    expect(status()).toBe("Save to apply your changes.");
    await act(async () => fake.send("remote-access", { state: "problem", message: "The server stopped answering." }));
    expect(status()).toBe("Save to apply your changes.");
  });

  it("adds folders from the picker with free names, ignores a listed one, and cleans typed names", async () => {
    const answers = ["/media/usb/Photos", "/home/ann/Photos", null];
    const asked: unknown[] = [];
    installHostRequests(async (m) => {
      asked.push(JSON.parse(String(m.options)));
      return answers.shift() ?? null;
    });
    await act(async () => root.render(<Harness initial={{ enabled: false, folders: stored.folders }} />));
    for (let i = 0; i < 3; i++) await click(button("Add a folder…"));
    expect(asked[0]).toEqual({ title: "Folder to reach from your other devices", directory: true });
    expect(form).toEqual({
      enabled: true,
      folders: [stored.folders[0], { name: "Photos 2", path: "/media/usb/Photos", readOnly: false }],
    });
    const names = document.querySelectorAll<HTMLInputElement>("input[aria-label='Name on your other devices']");
    await setValue(names[1], "USB: photos/2024");
    expect(form?.folders[1].name).toBe("USB photos2024");
    expect(document.querySelectorAll(".share-path")[1].getAttribute("title")).toBe("/media/usb/Photos");
    await click(document.querySelectorAll<HTMLButtonElement>(".share-row button")[0]);
    expect(form?.folders.map((f) => f.name)).toEqual(["USB photos2024"]);
  });
});

describe("the messages panel", () => {
  const msg = (id: number, over: Partial<OrgMessage> = {}): OrgMessage => ({
    id, body: `body ${id}`, from_user_id: "u2", from_name: "Bea", audience: "user", at: 1_700_000_000, read: false, ...over,
  });

  beforeEach(() => {
    uiStore.setState({
      org: { server_url: "https://org", signed_in: true, user: { id: "u1" }, department: { name: "Research" }, blocked: null },
      inbox: { messages: [], unread: 0 },
      toasts: [],
    });
  });

  it("loads the inbox when it opens and marks what is unread", async () => {
    fake.script("org_messages", { value: { messages: [msg(1, { from_user_id: "u1", read: true }), msg(2, { audience: "all" })], unread: 1 } });
    await act(async () => root.render(<MessagesPanel />));
    expect(fake.callsOf("org_mark_read")).toEqual([{ ids: [2] }]);
    expect(uiStore.getState().inbox.unread).toBe(0);
    const metas = [...document.querySelectorAll(".message .meta")].map((m) => m.textContent);
    expect(metas[0]?.startsWith("You · ")).toBe(true);
    expect(metas[1]?.startsWith("Bea · to everyone · ")).toBe(true);
    expect(document.querySelector(".message.mine")?.getAttribute("data-message-id")).toBe("1");
    // One that arrives while it is open is read at once.
    await act(async () => uiStore.getState().messageArrived(msg(3)));
    expect(fake.callsOf("org_mark_read")).toEqual([{ ids: [2] }, { ids: [3] }]);
  });

  it("says when there is nothing yet, and sends with Ctrl+Enter", async () => {
    fake.script("org_messages", { value: { messages: [], unread: 0 } });
    fake.script("org_send_message", { value: msg(5, { from_user_id: "u1", body: "Thanks", read: true }) });
    await act(async () => root.render(<MessagesPanel />));
    expect(document.querySelector(".messages-empty")?.textContent).toBe(
      "No messages yet. Your department admins can write to you here, and you can write to them.",
    );
    const field = document.querySelector("textarea")!;
    expect(field.placeholder).toBe("Write to the Research admins…");
    expect(button("Send")?.disabled).toBe(true);
    await setValue(field, "  ");
    expect(button("Send")?.disabled).toBe(true);
    await setValue(field, " Thanks ");
    await act(async () => void field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true })));
    expect(fake.callsOf("org_send_message")).toEqual([{ body: "Thanks" }]);
    expect(field.value).toBe("");
    expect(document.querySelector(".message.mine .bubble")?.textContent).toBe("Thanks");
  });
});
