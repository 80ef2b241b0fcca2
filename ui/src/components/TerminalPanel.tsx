// "Terminal" in the bottom panel: one shell per tab button on the SFTP sites of the tabs. Every
// terminal stays alive while another is shown or the panel is hidden; the shown one is fitted to
// its area and focused. The shell's output arrives raw over a channel, and the program holds the
// shell back until the widget has drawn what it got.
import { useEffect, useRef, useState } from "react";
import { Terminal, type ITheme } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";
import { listen, openChannel } from "../bridge";
import { commandClient, errorText } from "../lib/commands";
import { onTerminalClosed, untilUnmount } from "../lib/events";
import { uiStore, useUi } from "../lib/store";
import {
  ansiPalette,
  clipboardKey,
  connectingText,
  emptyText,
  endedText,
  newTerminalButton,
  openTerminalFor,
  terminalStore,
  useTerminals,
  type TerminalEntry,
  type TerminalState,
} from "../lib/terminal";
import { IconClose, IconPlus, IconServer } from "./Icons";
import "./terminal.css";

/** The profile of the active tab's site, if it has one. */
function useActiveProfile() {
  return useUi((s) => {
    const tab = s.tabs.find((t) => t.id === s.activeTabId);
    return tab?.profileId ? (s.profiles.find((p) => p.id === tab.profileId) ?? null) : null;
  });
}

/** The page's colours as the widget needs them: resolved values, not variables. */
function pageTheme(probeParent: HTMLElement): ITheme {
  const probe = document.createElement("span");
  probe.style.display = "none";
  probeParent.appendChild(probe);
  const read = (v: string) => {
    probe.style.color = `var(${v})`;
    return getComputedStyle(probe).color;
  };
  const background = read("--surface");
  const theme: ITheme = {
    ...ansiPalette(background),
    background,
    foreground: read("--text"),
    cursor: read("--accent"),
    cursorAccent: read("--surface"),
    selectionBackground: read("--selection"),
    selectionForeground: read("--text"),
  };
  probe.remove();
  return theme;
}

/** Calls `fn` whenever the page's theme may have changed (the setting, or the system's choice). */
function onThemeChange(fn: () => void): () => void {
  const observer = new MutationObserver(fn);
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
  const media = window.matchMedia?.("(prefers-color-scheme: dark)");
  media?.addEventListener?.("change", fn);
  return () => {
    observer.disconnect();
    media?.removeEventListener?.("change", fn);
  };
}

async function copySelection(term: Terminal): Promise<void> {
  const text = term.getSelection();
  if (!text) return;
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // The widget's own copy handler fills the clipboard from the selection.
    document.execCommand("copy");
  }
}

async function pasteInto(term: Terminal): Promise<void> {
  try {
    const text = await navigator.clipboard.readText();
    if (text) term.paste(text);
  } catch {
    document.execCommand("paste");
  }
}

// The widget parses one write at a time and yields to drawing only between writes: a large
// message goes in pieces, so the window keeps drawing while a shell prints fast. Settled once
// the last piece is parsed.
const PIECE = 32 * 1024;

function writeInPieces(term: Terminal, text: string): Promise<void> {
  return new Promise<void>((done) => {
    if (text.length <= PIECE) {
      term.write(text, done);
      return;
    }
    for (let at = 0; at < text.length; at += PIECE) {
      const last = at + PIECE >= text.length;
      term.write(text.slice(at, at + PIECE), last ? done : undefined);
    }
  });
}

function TerminalView({ entry, shown }: { entry: TerminalEntry; shown: boolean }) {
  const area = useRef<HTMLDivElement>(null);
  const termRef = useRef<{ term: Terminal; fit: FitAddon } | null>(null);
  const [state, setState] = useState<TerminalState>("connecting");
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const el = area.current!;
    const term = new Terminal({
      // The style sheet's monospaced font, as the area declares it.
      fontFamily: getComputedStyle(el).fontFamily,
      fontSize: 13,
      cursorBlink: true,
      scrollback: 5000,
      theme: pageTheme(el),
      allowProposedApi: false,
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(el);
    try {
      fit.fit();
    } catch {
      // Not laid out yet: the first fit happens when it is shown.
    }
    termRef.current = { term, fit };
    term.write(connectingText(entry.title));

    let id: string | null = null;
    let disposed = false;
    // Each chunk counts as waiting until the widget has parsed it. The bytes become text here (the
    // decoder keeps a sequence split between two chunks for the next): the widget parses text
    // faster than bytes.
    const utf8 = new TextDecoder();
    const channel = openChannel((bytes) => writeInPieces(term, utf8.decode(bytes, { stream: true })));
    const stopTheme = onThemeChange(() => {
      term.options.theme = pageTheme(el);
    });
    const stopClosed = untilUnmount(
      onTerminalClosed((p) => {
        if (p.id !== id) return;
        setState("disconnected");
        // No cursor and no keys for a shell that is gone.
        term.options.disableStdin = true;
        term.write(endedText(p.status) + "\x1b[?25l");
      }),
    );
    term.attachCustomKeyEventHandler((e) => {
      const action = clipboardKey(e);
      if (!action) return true;
      e.preventDefault();
      if (action === "copy") void copySelection(term);
      else void pasteInto(term);
      return false;
    });
    const typed = term.onData((data) => {
      if (id) void commandClient.terminalWrite(id, data).catch(() => undefined);
    });
    const resized = term.onResize(({ cols, rows }) => {
      if (id) void commandClient.terminalResize(id, cols, rows).catch(() => undefined);
    });
    commandClient.terminalOpen(entry.profileId, term.cols, term.rows, channel.ref).then(
      (answer: unknown) => {
        const opened = String(answer);
        if (disposed) {
          void commandClient.terminalClose(opened).catch(() => undefined);
          return;
        }
        id = opened;
        setState("connected");
        term.focus();
      },
      (e: unknown) => {
        if (disposed) return;
        setState("disconnected");
        setError(errorText(e));
        term.options.disableStdin = true;
        term.write("\x1b[?25l");
      },
    );
    return () => {
      disposed = true;
      if (id) void commandClient.terminalClose(id).catch(() => undefined);
      stopClosed();
      stopTheme();
      typed.dispose();
      resized.dispose();
      channel.close();
      termRef.current = null;
      term.dispose();
    };
  }, [entry.profileId, entry.title]);

  // Fitted whenever its area changes size while it is shown; fitted and focused when it appears.
  useEffect(() => {
    if (!shown) return;
    const el = area.current!;
    const refit = () => {
      const t = termRef.current;
      if (!t || el.clientWidth === 0 || el.clientHeight === 0) return;
      try {
        t.fit.fit();
      } catch {
        // Not measurable yet.
      }
    };
    refit();
    termRef.current?.term.focus();
    const ro = new ResizeObserver(refit);
    ro.observe(el);
    return () => ro.disconnect();
  }, [shown]);

  const remove = terminalStore.getState().remove;
  const stateLabel = state === "connected" ? "connected" : state === "connecting" ? "connecting" : "disconnected";
  return (
    <div className="terminal-view" hidden={!shown} data-terminal={entry.key}>
      <div className="terminal-bar">
        <span className={`dot ${state === "connected" ? "connected" : state === "connecting" ? "connecting" : ""}`} aria-label={stateLabel} title={stateLabel} />
        <span className="terminal-title">{entry.title}</span>
        {error && (
          <span className="terminal-error" title={error}>
            {error}
          </span>
        )}
        <span className="spacer" />
        <button
          type="button"
          className="btn ghost icon small"
          title="Close terminal"
          aria-label="Close terminal"
          onClick={() => remove(entry.key)}
        >
          <IconClose size={13} />
        </button>
      </div>
      <div className="terminal-area" ref={area} />
    </div>
  );
}

export const TERMINAL_VIEW = "terminal";

export function TerminalPanel({ visible }: { visible: boolean }) {
  const terminals = useTerminals((s) => s.terminals);
  const selected = useTerminals((s) => s.selected);
  const profile = useActiveProfile();
  const button = newTerminalButton(profile);

  // "jyr:open-terminal" (the Tools menu): one terminal for the active SFTP site, unless it has one.
  useEffect(
    () =>
      listen("jyr:open-terminal", () => {
        const s = uiStore.getState();
        const tab = s.tabs.find((t) => t.id === s.activeTabId);
        const site = tab?.profileId ? s.profiles.find((p) => p.id === tab.profileId) : null;
        openTerminalFor(terminalStore.getState(), site);
      }),
    [],
  );

  return (
    <div className="terminal-panel" hidden={!visible}>
      <div className="terminal-tools" role="tablist" aria-label="Terminals">
        {terminals.map((t) => (
          <button
            key={t.key}
            type="button"
            role="tab"
            className="terminal-tab"
            aria-selected={t.key === selected}
            title={t.title}
            onClick={() => terminalStore.getState().select(t.key)}
          >
            <IconServer size={13} />
            <span>{t.title}</span>
          </button>
        ))}
        <span className="spacer" />
        <button
          type="button"
          className="btn small"
          disabled={!button.enabled}
          title={button.tooltip}
          onClick={() => profile && terminalStore.getState().add(profile)}
        >
          <IconPlus size={13} />
          {button.label}
        </button>
      </div>
      <div className="terminal-body">
        {terminals.length === 0 && <div className="terminal-empty">{emptyText(profile)}</div>}
        {terminals.map((t) => (
          <TerminalView key={t.key} entry={t} shown={visible && t.key === selected} />
        ))}
      </div>
    </div>
  );
}
