// The terminals of the bottom panel: which exist (each with a key of its own, the site and a
// title), which one is shown, the texts of the panel, and the keys that copy and paste.
//
//   terminalStore.getState().add(profile);   // "New terminal" on the active SFTP site
//   terminalStore.getState().remove(key);    // its close button
//
// The list outlives the panel: a terminal stays open while another view or none is shown.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import type { Profile } from "./types";

export type TerminalState = "connecting" | "connected" | "disconnected";

export interface TerminalEntry {
  key: string;
  profileId: string;
  title: string;
}

export interface TerminalList {
  terminals: TerminalEntry[];
  selected: string | null;
  add(profile: Pick<Profile, "id" | "username" | "host">): string;
  remove(key: string): void;
  select(key: string): void;
}

function newKey(): string {
  const c = globalThis.crypto;
  if (c && "randomUUID" in c) return c.randomUUID();
  return `t-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

/** The title of a terminal: the site's user name, an at sign and the host. */
export function terminalTitle(profile: Pick<Profile, "username" | "host">): string {
  return `${profile.username}@${profile.host}`;
}

/** Only SFTP sites have a shell. */
export function allowsTerminal(profile: Pick<Profile, "protocol"> | null | undefined): boolean {
  return profile?.protocol === "sftp";
}

/** The "New terminal" button: its label, its tooltip and whether it works, for the active tab's site. */
export function newTerminalButton(profile: Pick<Profile, "name" | "protocol"> | null | undefined): {
  label: string;
  tooltip: string;
  enabled: boolean;
} {
  if (profile && allowsTerminal(profile)) {
    return { label: `New terminal on ${profile.name}`, tooltip: `Open a shell on ${profile.name}`, enabled: true };
  }
  return { label: "New terminal", tooltip: "Terminals need an SFTP site in the current tab", enabled: false };
}

/** What the panel says while it has no terminal. */
export function emptyText(profile: Pick<Profile, "protocol"> | null | undefined): string {
  return allowsTerminal(profile)
    ? "Open a terminal to run commands on this server."
    : "Connect to an SFTP site to open a terminal (FTP has no command line).";
}

const DIM = "\x1b[2m";
const PLAIN = "\x1b[0m";

/** The dim line a new terminal starts with. */
export function connectingText(title: string): string {
  return `${DIM}Connecting to ${title}…${PLAIN}\r\n`;
}

/** The dim line that closes a terminal, on a line of its own. */
export function endedText(status: number | null): string {
  return `\r\n${DIM}[session ended${status === null ? "" : `, exit ${status}`}]${PLAIN}\r\n`;
}

export type ClipboardKey = "copy" | "paste" | null;

/** Ctrl+Shift+C and Ctrl+Insert copy, Ctrl+Shift+V and Shift+Insert paste; other keys go to the shell. */
export function clipboardKey(e: Pick<KeyboardEvent, "type" | "key" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey">): ClipboardKey {
  if (e.type !== "keydown" || e.altKey || e.metaKey) return null;
  const k = e.key.toLowerCase();
  if (e.ctrlKey && e.shiftKey && k === "c") return "copy";
  if (e.ctrlKey && e.shiftKey && k === "v") return "paste";
  if (e.ctrlKey && !e.shiftKey && k === "insert") return "copy";
  if (!e.ctrlKey && e.shiftKey && k === "insert") return "paste";
  return null;
}

export function createTerminalList(makeKey: () => string = newKey) {
  return createStore<TerminalList>((set, get) => ({
    terminals: [],
    selected: null,
    add(profile) {
      const key = makeKey();
      set((s) => ({ terminals: [...s.terminals, { key, profileId: profile.id, title: terminalTitle(profile) }], selected: key }));
      return key;
    },
    remove(key) {
      const rest = get().terminals.filter((t) => t.key !== key);
      const selected = get().selected === key ? (rest[0]?.key ?? null) : get().selected;
      set({ terminals: rest, selected });
    },
    select(key) {
      if (get().terminals.some((t) => t.key === key)) set({ selected: key });
    },
  }));
}

export const terminalStore = createTerminalList();

export function useTerminals<T>(pick: (s: TerminalList) => T): T {
  return useStore(terminalStore, pick);
}

/** "jyr:open-terminal": a terminal for the active site, unless it is no SFTP site or has one already. */
export function openTerminalFor(list: TerminalList, profile: Pick<Profile, "id" | "username" | "host" | "protocol"> | null | undefined): string | null {
  if (!profile || !allowsTerminal(profile)) return null;
  if (list.terminals.some((t) => t.profileId === profile.id)) return null;
  return list.add(profile);
}

/** The sixteen ANSI colours of the widget, chosen for the panel's background. */
export interface AnsiPalette {
  black: string;
  red: string;
  green: string;
  yellow: string;
  blue: string;
  magenta: string;
  cyan: string;
  white: string;
  brightBlack: string;
  brightRed: string;
  brightGreen: string;
  brightYellow: string;
  brightBlue: string;
  brightMagenta: string;
  brightCyan: string;
  brightWhite: string;
}

// The usual palettes are made for dark backgrounds: on white their yellows and bright greens
// cannot be read, so a light panel gets darker ones.
const LIGHT_PALETTE: AnsiPalette = {
  black: "#24292f",
  red: "#cf222e",
  green: "#116329",
  yellow: "#7d4e00",
  blue: "#0969da",
  magenta: "#8250df",
  cyan: "#1b7c83",
  white: "#6e7781",
  brightBlack: "#57606a",
  brightRed: "#a40e26",
  brightGreen: "#1a7f37",
  brightYellow: "#633c01",
  brightBlue: "#0550ae",
  brightMagenta: "#6639ba",
  brightCyan: "#116b73",
  brightWhite: "#8c959f",
};
const DARK_PALETTE: AnsiPalette = {
  black: "#484f58",
  red: "#ff7b72",
  green: "#3fb950",
  yellow: "#d29922",
  blue: "#58a6ff",
  magenta: "#bc8cff",
  cyan: "#39c5cf",
  white: "#b1bac4",
  brightBlack: "#6e7681",
  brightRed: "#ffa198",
  brightGreen: "#56d364",
  brightYellow: "#e3b341",
  brightBlue: "#79c0ff",
  brightMagenta: "#d2a8ff",
  brightCyan: "#56d4dd",
  brightWhite: "#ffffff",
};

/** Whether a CSS colour "rgb(r, g, b)" (or "rgba(...)") is dark; an unreadable one counts as dark. */
export function isDarkColour(css: string): boolean {
  const m = /rgba?\(\s*(\d+)[,\s]+(\d+)[,\s]+(\d+)/.exec(css);
  if (!m) return true;
  const [r, g, b] = [m[1], m[2], m[3]].map(Number);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b < 128;
}

export function ansiPalette(background: string): AnsiPalette {
  return isDarkColour(background) ? DARK_PALETTE : LIGHT_PALETTE;
}
