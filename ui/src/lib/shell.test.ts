import { describe, expect, it } from "vitest";
import { clampBottom, clampSplit, defaultBottom } from "./layout";
import { copyText, visibleLogs } from "./logs";
import { statusParts, tabStateText } from "./status";
import { freshPane, type Tab } from "./store";
import { shortcutAction } from "../components/Frame";
import { settingsToSave } from "../components/SettingsDialog";
import type { LogEntry, Settings } from "./types";

const tab = (over: Partial<Tab>): Tab => ({
  id: "tab-1", profileId: null, sessionId: null, status: "disconnected", stage: "", title: "New tab", error: null,
  local: freshPane("/"), remote: freshPane(), localSource: null, savedLocal: null, ...over,
});

describe("layout", () => {
  it("keeps the left pane between 20 % and 80 %", () => {
    expect(clampSplit(10)).toBe(20);
    expect(clampSplit(95)).toBe(80);
    expect(clampSplit(42)).toBe(42);
  });
  it("keeps the bottom panel between 120 px and the main area less 160 px", () => {
    expect(clampBottom(50, 700)).toBe(120);
    expect(clampBottom(650, 700)).toBe(540);
    expect(clampBottom(300, 200)).toBe(120);
  });
  it("leaves the panes their ten rows while the user has not chosen the panel's height", () => {
    // 426 px for a pane's ten rows with its bars and the splitter.
    expect(defaultBottom(889, 426, 35)).toBe(300);
    expect(defaultBottom(589, 426, 35)).toBe(163);
    expect(defaultBottom(546, 426, 35)).toBe(120);
    expect(defaultBottom(489, 426, 35)).toBe(35);
  });
});

describe("log panel", () => {
  const entries: LogEntry[] = Array.from({ length: 2500 }, (_, i) => ({ ts: i * 1000, level: i % 2 ? "error" : "debug", message: `line ${i}` }));
  it("draws only the newest 2000 matching entries", () => {
    const all = visibleLogs(entries, 0, "");
    expect(all.length).toBe(2000);
    expect(all[0].message).toBe("line 500");
    expect(visibleLogs(entries, 3, "").every((e) => e.level === "error")).toBe(true);
    expect(visibleLogs(entries, 0, "LINE 249").map((e) => e.message)).toEqual(["line 249", ...Array.from({ length: 10 }, (_, i) => `line ${2490 + i}`)]);
  });
  it("copies lines with the UTC time and the level in capitals", () => {
    expect(copyText([{ ts: 0, level: "warn", message: "m" }])).toBe("1970-01-01T00:00:00.000Z WARN m");
  });
});

describe("status bar", () => {
  it("words the tab state and the counts", () => {
    expect(tabStateText(tab({ status: "connected", stage: "ann@h" }))).toBe("Connected · ann@h");
    expect(tabStateText(tab({ status: "connecting", stage: "" }))).toBe("Connecting…");
    expect(tabStateText(tab({ status: "error" }))).toBe("Connection error");
    const p = statusParts(
      [tab({ status: "connected" }), tab({ id: "tab-2" })],
      undefined,
      { a: { id: "a", state: "active" }, b: { id: "b", state: "retry_wait" }, c: { id: "c", state: "failed" } } as never,
      { a: { done: 1, total: 2, speed: 2048 } },
      [{ ts: 0, level: "error", message: "x" }],
    );
    expect(p).toEqual({ tab: "Not connected", sessions: "1 session", queue: "1 active · 1 waiting", failed: "1 failed", errors: "1 error message", speed: "2.0 KB/s" });
  });
});

describe("keyboard", () => {
  const key = (k: string, over: Partial<{ ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; altKey: boolean }> = {}) => ({
    key: k, ctrlKey: true, metaKey: false, shiftKey: false, altKey: false, ...over,
  });
  it("maps Ctrl with S, T, W and the comma, and ignores Shift+S", () => {
    expect(shortcutAction(key("s"))).toBe("sites");
    expect(shortcutAction(key("S", { shiftKey: true }))).toBeNull();
    expect(shortcutAction(key("t"))).toBe("newTab");
    expect(shortcutAction(key("w"))).toBe("closeTab");
    expect(shortcutAction(key(","))).toBe("settings");
    expect(shortcutAction(key("s", { ctrlKey: false }))).toBeNull();
  });
});

describe("settings save", () => {
  it("keeps the AI connections and organisation server that other sections saved meanwhile", () => {
    const work = { theme: "dark", aiConnections: [], aiActive: null, orgServerUrl: null } as unknown as Settings;
    const current = { theme: "light", aiConnections: [{ id: "x" }], aiActive: "x", orgServerUrl: "https://org" } as unknown as Settings;
    expect(settingsToSave(work, current)).toMatchObject({ theme: "dark", aiConnections: [{ id: "x" }], aiActive: "x", orgServerUrl: "https://org" });
    expect(settingsToSave(work, null)).toEqual(work);
  });
});
