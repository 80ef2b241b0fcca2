import { describe, expect, it } from "vitest";
import {
  ansiPalette,
  clipboardKey,
  connectingText,
  createTerminalList,
  emptyText,
  endedText,
  isDarkColour,
  newTerminalButton,
  openTerminalFor,
  terminalTitle,
} from "./terminal";

const sftp = { id: "p1", name: "Web server", protocol: "sftp" as const, username: "ann", host: "web.example" };
const ftp = { id: "p2", name: "Old box", protocol: "ftp" as const, username: "bob", host: "ftp.example" };

describe("the terminal list", () => {
  const list = () => {
    let n = 0;
    return createTerminalList(() => `k${++n}`);
  };

  it("adds a terminal titled user@host and selects it", () => {
    const store = list();
    store.getState().add(sftp);
    const key = store.getState().add(sftp);
    expect(store.getState().terminals).toEqual([
      { key: "k1", profileId: "p1", title: "ann@web.example" },
      { key: "k2", profileId: "p1", title: "ann@web.example" },
    ]);
    expect(store.getState().selected).toBe(key);
    expect(terminalTitle(ftp)).toBe("bob@ftp.example");
  });

  it("closing the selected terminal selects the first one left, or none", () => {
    const store = list();
    ["a", "b", "c"].forEach(() => store.getState().add(sftp));
    store.getState().select("k2");
    store.getState().remove("k1");
    expect(store.getState().selected).toBe("k2");
    store.getState().remove("k2");
    expect(store.getState().selected).toBe("k3");
    store.getState().remove("k3");
    expect(store.getState().selected).toBeNull();
    store.getState().select("k9");
    expect(store.getState().selected).toBeNull();
  });

  it("the Tools menu opens one terminal per SFTP site and none on other sites", () => {
    const store = list();
    expect(openTerminalFor(store.getState(), sftp)).toBe("k1");
    expect(openTerminalFor(store.getState(), sftp)).toBeNull();
    expect(openTerminalFor(store.getState(), ftp)).toBeNull();
    expect(openTerminalFor(store.getState(), null)).toBeNull();
    expect(store.getState().terminals).toHaveLength(1);
  });
});

describe("the panel's texts", () => {
  it.each([
    [sftp, { label: "New terminal on Web server", tooltip: "Open a shell on Web server", enabled: true }],
    [ftp, { label: "New terminal", tooltip: "Terminals need an SFTP site in the current tab", enabled: false }],
    [null, { label: "New terminal", tooltip: "Terminals need an SFTP site in the current tab", enabled: false }],
  ])("the button for %j", (profile, button) => {
    expect(newTerminalButton(profile)).toEqual(button);
  });

  it("says what to do while there is no terminal", () => {
    expect(emptyText(sftp)).toBe("Open a terminal to run commands on this server.");
    expect(emptyText(ftp)).toBe("Connect to an SFTP site to open a terminal (FTP has no command line).");
  });

  it("writes the start and the end of a session in dim text", () => {
    expect(connectingText("ann@web.example")).toBe("\x1b[2mConnecting to ann@web.example…\x1b[0m\r\n");
    expect(endedText(3)).toBe("\r\n\x1b[2m[session ended, exit 3]\x1b[0m\r\n");
    expect(endedText(0)).toBe("\r\n\x1b[2m[session ended, exit 0]\x1b[0m\r\n");
    expect(endedText(null)).toBe("\r\n\x1b[2m[session ended]\x1b[0m\r\n");
  });
});

describe("copy and paste keys", () => {
  const key = (k: string, mods: { ctrl?: boolean; shift?: boolean; alt?: boolean } = {}, type = "keydown") => ({
    type,
    key: k,
    ctrlKey: !!mods.ctrl,
    shiftKey: !!mods.shift,
    altKey: !!mods.alt,
    metaKey: false,
  });
  it.each([
    [key("C", { ctrl: true, shift: true }), "copy"],
    [key("V", { ctrl: true, shift: true }), "paste"],
    [key("Insert", { ctrl: true }), "copy"],
    [key("Insert", { shift: true }), "paste"],
    [key("c", { ctrl: true }), null],
    [key("v", { ctrl: true }), null],
    [key("C", { ctrl: true, shift: true }, "keyup"), null],
    [key("C", { ctrl: true, shift: true, alt: true }), null],
  ])("%j is %s", (e, action) => {
    expect(clipboardKey(e)).toBe(action);
  });
});

describe("the colours of the widget", () => {
  it("a light panel gets the darker palette, a dark one the lighter", () => {
    expect(isDarkColour("rgb(255, 255, 255)")).toBe(false);
    expect(isDarkColour("rgb(28, 32, 39)")).toBe(true);
    expect(isDarkColour("rgba(238, 240, 243, 1)")).toBe(false);
    expect(isDarkColour("nonsense")).toBe(true);
    expect(ansiPalette("rgb(255, 255, 255)").green).toBe("#116329");
    expect(ansiPalette("rgb(28, 32, 39)").green).toBe("#3fb950");
  });
});
