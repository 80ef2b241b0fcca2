// @vitest-environment happy-dom
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { uiStore, type Job } from "../lib/store";
import { tabConnected } from "./PhoneShell";
import { Frame } from "./Frame";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const DESKTOP = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";

// The window the page is in: its width, its pointer and what the browser calls itself.
const screen = { width: 1280, coarse: false, userAgent: DESKTOP };
Object.defineProperty(window.navigator, "userAgent", { configurable: true, get: () => screen.userAgent });
Object.defineProperty(window, "innerWidth", { configurable: true, get: () => screen.width });
window.matchMedia = ((query: string) => ({
  matches: query === "(pointer: coarse)" && screen.coarse,
  media: query,
  addEventListener() {},
  removeEventListener() {},
})) as unknown as typeof window.matchMedia;

let visibility: DocumentVisibilityState = "visible";
Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });

async function resize(width: number, coarse: boolean, userAgent = DESKTOP) {
  Object.assign(screen, { width, coarse, userAgent });
  await act(async () => void window.dispatchEvent(new Event("resize")));
}

const q = (sel: string) => document.querySelector(sel);
const text = (sel: string) => q(sel)?.textContent ?? "";
const buttonNamed = (label: string, within = document.body) =>
  [...within.querySelectorAll("button")].find((b) => b.textContent?.trim() === label);
async function press(button: Element | undefined) {
  expect(button, "the button is drawn").toBeTruthy();
  await act(async () => void (button as HTMLElement).click());
}

describe("phone shell", () => {
  let fake: FakeBridge;
  let root: Root;

  beforeAll(async () => {
    fake = installFakeBridge();
    fake.script("get_settings", { value: { theme: "system" } });
    fake.script("list_profiles", { value: [] });
    fake.script("local_home", { value: "/home/ann" });
    fake.script("queue_list", { value: [] });
    fake.script("get_logs", { value: [] });
    fake.script("local_list", { value: { path: "/home/ann", entries: [] } });
    fake.script("take_shared_files", { value: [] });
    fake.script("app_info", { value: { version: "0.3.7", platform: "linux", data_dir: "/tmp/jyr" } });
    fake.script("update_status", { value: { state: "off" } });
    fake.script("list_known_hosts", { value: [] });
    document.body.innerHTML = '<div id="root"></div>';
    root = createRoot(document.getElementById("root")!);
    await resize(420, true);
    await act(async () => root.render(<Frame />));
    await act(async () => void (await uiStore.getState().init()));
  });
  afterAll(() => act(() => root.unmount()));

  it("draws on a narrow touch screen instead of the frame, marks the page and starts on the files", () => {
    expect(q(".phone-shell")).toBeTruthy();
    expect(q(".frame")).toBeNull();
    expect(q(".toolbar")).toBeNull();
    expect(document.documentElement.classList.contains("mobile")).toBe(true);
    expect(text(".phone-header h1")).toBe("JYR Transfer");
    expect(q(".phone-header button[aria-label=Menu]")).toBeTruthy();
    expect(text(".phone-view-title")).toBe("Files");
    expect(q(".phone-body .file-pane")).toBeTruthy();
  });

  it("asks for shared files at start and when the page is shown again", async () => {
    expect(fake.callsOf("take_shared_files")).toHaveLength(1);
    visibility = "hidden";
    await act(async () => void document.dispatchEvent(new Event("visibilitychange")));
    expect(fake.callsOf("take_shared_files")).toHaveLength(1);
    visibility = "visible";
    await act(async () => void document.dispatchEvent(new Event("visibilitychange")));
    expect(fake.callsOf("take_shared_files")).toHaveLength(2);
    expect(uiStore.getState().tool).toBeNull();
  });

  it("offers the frame's views in the menu and goes back to the files when a tab connects", async () => {
    await press(q(".phone-header button[aria-label=Menu]") ?? undefined);
    const menu = q(".phone-menu") as HTMLElement;
    const views = [...menu.querySelectorAll("button")].map((b) => b.textContent?.trim());
    expect(views.slice(0, 2)).toEqual(["Files", "Message log"]);
    expect(views).toContain("Site Manager");
    expect(views).toContain("Settings");

    await press(buttonNamed("Message log", menu));
    expect(q(".phone-menu")).toBeNull();
    expect(text(".phone-view-title")).toBe("Message log");
    expect(q(".phone-body .log-panel")).toBeTruthy();

    // A tab that is already connected changing again does not pull the view back.
    const [tab] = uiStore.getState().tabs;
    await act(async () => uiStore.setState({ tabs: [{ ...tab, status: "connecting", title: "Office" }] }));
    expect(text(".phone-view-title")).toBe("Message log");
    await act(async () => uiStore.setState({ tabs: [{ ...tab, status: "connected", title: "Office" }] }));
    expect(text(".phone-view-title")).toBe("Files");
    expect(q(".phone-sides button[aria-pressed=true]")?.textContent).toBe("Server");
  });

  it("counts the running transfers in the header", async () => {
    const job = (id: string, state: string): Job => ({ id, parent_id: null, profile_id: "p1", dest_profile_id: null, direction: "upload", state });
    await act(async () =>
      uiStore.setState({ jobs: { a: job("a", "active"), b: job("b", "verifying"), c: job("c", "queued"), d: job("d", "failed") } }),
    );
    expect(text(".phone-running")).toBe("2 running");
  });

  it("the menu's Settings opens the same settings dialog as the frame", async () => {
    await press(q(".phone-header button[aria-label=Menu]") ?? undefined);
    await press(buttonNamed("Settings", q(".phone-menu") as HTMLElement));
    expect(text(".modal-header h2")).toBe("Settings");
    await act(async () => uiStore.getState().setSettingsOpen(false));
  });

  it.each([
    ["a window made wide with a mouse", 1280, false, DESKTOP, false],
    ["a phone that names itself, however wide", 1280, false, "Mozilla/5.0 (Linux; Android 14)", true],
    ["a narrow touch screen again", 420, true, DESKTOP, true],
  ])("after a resize to %s", async (_, width, coarse, ua, phone) => {
    await resize(width, coarse, ua);
    expect(!!q(".phone-shell")).toBe(phone);
    expect(!!q(".frame")).toBe(!phone);
    expect(document.documentElement.classList.contains("mobile")).toBe(phone);
  });
});

describe("a tab connecting", () => {
  const t = (id: string, status: "disconnected" | "connecting" | "connected" | "error") => ({ id, status }) as never;
  it.each([
    ["connecting to connected", [t("a", "connecting")], [t("a", "connected")], true],
    ["a new tab that is connected", [t("a", "disconnected")], [t("a", "disconnected"), t("b", "connected")], true],
    ["still connected", [t("a", "connected")], [t("a", "connected")], false],
    ["connected to error", [t("a", "connected")], [t("a", "error")], false],
    ["another tab still connected while one connects", [t("a", "connected"), t("b", "disconnected")], [t("a", "connected"), t("b", "connecting")], false],
  ])("%s", (_, before, after, connected) => {
    expect(tabConnected(before, after)).toBe(connected);
  });
});
