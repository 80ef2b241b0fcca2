// The editor window's screen: local and remote text files in tabs, one code editor each, saved
// only after a review of the changes as a line diff; previews of pages in the browser, the live
// page of a remote file, and the questions before anything unsaved is closed or the program quits.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { Compartment, EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { basicSetup } from "codemirror";
import { LanguageDescription } from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import { oneDark } from "@codemirror/theme-one-dark";
import { emitTo, invoke, listen, windowRequest } from "../bridge";
import { errorText } from "../lib/commands";
import {
  baseHrefOf,
  isPreviewable,
  livePageUrl,
  mergeTaken,
  targetKey,
  unsavedQuestion,
  utf8Length,
  windowTitle,
  type EditorTarget,
  type TextFile,
} from "../lib/editorTabs";
import { lineDiff, reviewSummary, type LineDiff } from "../lib/lineDiff";
import { sizeText } from "../lib/files";
import { THEME_KEY, readStored } from "../lib/theme";
import { uiStore } from "../lib/store";
import { DialogHost } from "../components/Dialogs";
import { Toasts } from "../components/Toasts";
import { IconClose } from "../components/Icons";
import "./editor.css";

interface TabState {
  key: string;
  target: EditorTarget;
  file: TextFile | null;
  loading: boolean;
  saving: boolean;
  error: string | null;
  changed: boolean;
  size: number;
  line: number;
  col: number;
  wrap: boolean;
  language: string;
  review: string | null;
}

/** What each tab's code editor keeps outside React. */
interface TabRuntime {
  view: EditorView;
  wrap: Compartment;
  theme: Compartment;
  lang: Compartment;
  loadedOnce: boolean;
}

function newTab(target: EditorTarget): TabState {
  return {
    key: targetKey(target),
    target,
    file: null,
    loading: true,
    saving: false,
    error: null,
    changed: false,
    size: 0,
    line: 1,
    col: 1,
    wrap: false,
    language: "Plain text",
    review: null,
  };
}

function prefersDark(): boolean {
  const attr = document.documentElement.dataset.theme;
  if (attr === "dark") return true;
  if (attr === "light") return false;
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
}

/** Follows the system's scheme and the theme the main window stores. */
function useDark(): boolean {
  const [dark, setDark] = useState(prefersDark);
  useEffect(() => {
    const apply = () => {
      const stored = readStored(THEME_KEY);
      if (stored === "light" || stored === "dark") document.documentElement.dataset.theme = stored;
      else delete document.documentElement.dataset.theme;
      setDark(prefersDark());
    };
    const media = typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)") : null;
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key === THEME_KEY) apply();
    };
    media?.addEventListener("change", apply);
    window.addEventListener("storage", onStorage);
    return () => {
      media?.removeEventListener("change", apply);
      window.removeEventListener("storage", onStorage);
    };
  }, []);
  return dark;
}

function isMac(): boolean {
  return /Mac/.test(navigator.platform) && !/Linux/.test(navigator.userAgent);
}

export interface EditorScreenProps {
  /** Inside the main page's editor dialog: no quit request, no window close or title. */
  embedded?: boolean;
  onCloseEmbedded?: () => void;
}

export function EditorScreen({ embedded = false, onCloseEmbedded }: EditorScreenProps) {
  const [tabs, setTabs] = useState<TabState[]>([]);
  const [activeKey, setActiveKey] = useState<string | null>(null);
  const runtimes = useRef(new Map<string, TabRuntime>());
  const tabsRef = useRef(tabs);
  tabsRef.current = tabs;
  const dark = useDark();
  const darkRef = useRef(dark);
  darkRef.current = dark;

  const active = tabs.find((t) => t.key === activeKey) ?? tabs[tabs.length - 1] ?? null;
  const activeRef = useRef(active);
  activeRef.current = active;

  const patch = useCallback((key: string, p: Partial<TabState> | ((t: TabState) => Partial<TabState>)) => {
    setTabs((list) => list.map((t) => (t.key === key ? { ...t, ...(typeof p === "function" ? p(t) : p) } : t)));
  }, []);
  const tabOf = (key: string) => tabsRef.current.find((t) => t.key === key);
  const toast = (kind: "info" | "error" | "success", text: string) => uiStore.getState().toast(kind, text);
  const confirm = (title: string, message: string, confirmLabel: string) =>
    uiStore.getState().showDialog<boolean>({ kind: "confirm", title, message, confirmLabel, danger: true });
  const textOf = (key: string) => runtimes.current.get(key)?.view.state.doc.toString() ?? "";

  const load = useCallback(
    async (key: string) => {
      const tab = tabOf(key);
      if (!tab) return;
      patch(key, { loading: true, error: null });
      const t = tab.target;
      try {
        const file = (t.side === "remote" ? await invoke("remote_read_text", { sessionId: t.sessionId, path: t.path }) : await invoke("local_read_text", { path: t.path })) as TextFile;
        const rt = runtimes.current.get(key);
        if (rt) {
          rt.view.dispatch({ changes: { from: 0, to: rt.view.state.doc.length, insert: file.content } });
          if (!rt.loadedOnce) {
            rt.loadedOnce = true;
            rt.view.focus();
          }
        }
        patch(key, { file, changed: false, size: file.size, loading: false, review: null });
      } catch (e) {
        patch(key, { error: errorText(e), loading: false });
      }
    },
    [patch],
  );

  const take = useCallback(async () => {
    let taken: EditorTarget[] = [];
    try {
      const got = await invoke("editor_take_pending", {});
      taken = Array.isArray(got) ? (got as EditorTarget[]) : [];
    } catch {
      taken = [];
    }
    if (taken.length === 0) return;
    const merged = mergeTaken(tabsRef.current, taken, newTab);
    const fresh = merged.tabs.filter((t) => !tabsRef.current.some((x) => x.key === t.key));
    tabsRef.current = merged.tabs;
    setTabs(merged.tabs);
    if (merged.active) setActiveKey(merged.active);
    // The editors are made when the tabs are drawn; each file is read then.
    for (const t of fresh) pendingLoads.current.add(t.key);
  }, []);
  const pendingLoads = useRef(new Set<string>());

  const changedNames = () => tabsRef.current.filter((t) => t.changed).map((t) => t.target.name);
  const askUnsaved = async (): Promise<boolean> => {
    const q = unsavedQuestion(changedNames());
    return q ? confirm(q.title, q.message, q.confirmLabel) : true;
  };

  const closeAll = () => {
    for (const rt of runtimes.current.values()) rt.view.destroy();
    runtimes.current.clear();
    setTabs([]);
    setActiveKey(null);
  };

  const closeWindow = () => {
    if (embedded) {
      closeAll();
      onCloseEmbedded?.();
    } else {
      void windowRequest({ window: "destroy" }).catch(() => undefined);
    }
  };

  const closeTab = async (key: string) => {
    const tab = tabOf(key);
    if (!tab) return;
    if (tab.changed && !(await confirm("Unsaved changes", `Close ${tab.target.name} without saving your changes?`, "Discard changes"))) return;
    const list = tabsRef.current;
    if (list.length === 1) {
      closeWindow();
      return;
    }
    const at = list.findIndex((t) => t.key === key);
    const rest = list.filter((t) => t.key !== key);
    runtimes.current.get(key)?.view.destroy();
    runtimes.current.delete(key);
    tabsRef.current = rest;
    setTabs(rest);
    if (activeRef.current?.key === key) setActiveKey(rest[Math.min(at, rest.length - 1)].key);
  };

  // Saving, in two steps.
  const startReview = (key: string) => {
    const t = tabOf(key);
    if (!t || !t.changed || t.loading || t.saving || t.error !== null || t.review !== null) return;
    patch(key, { review: textOf(key) });
  };
  const backToEditing = (key: string) => {
    patch(key, { review: null });
    requestAnimationFrame(() => runtimes.current.get(key)?.view.focus());
  };
  const confirmSave = async (key: string) => {
    const t = tabOf(key);
    if (!t || t.review === null || t.saving || !t.file) return;
    const reviewed = t.review;
    const target = t.target;
    patch(key, { saving: true });
    const write = (expected: TextFile | null) =>
      target.side === "remote"
        ? invoke("remote_write_text", { sessionId: target.sessionId, path: target.path, content: reviewed, expectedModified: expected?.modified ?? null, expectedSize: expected ? expected.size : null })
        : invoke("local_write_text", { path: target.path, content: reviewed, expectedModified: expected?.modified ?? null, expectedSize: expected ? expected.size : null });
    let written: TextFile | null = null;
    try {
      written = (await write(t.file)) as TextFile;
    } catch (e) {
      if (errorText(e).includes("changed on the server")) {
        const overwrite = await confirm(
          "File changed on the server",
          `${target.name} was changed by someone else after you opened it.\n\nOverwrite their changes with yours? Choose Cancel to keep editing; you can copy your text and reload.`,
          "Overwrite",
        );
        if (!overwrite) {
          patch(key, { saving: false, review: null });
          requestAnimationFrame(() => runtimes.current.get(key)?.view.focus());
          return;
        }
        try {
          written = (await write(null)) as TextFile;
        } catch (e2) {
          toast("error", `Could not save ${target.name}: ${errorText(e2)}`);
          patch(key, { saving: false });
          return;
        }
      } else {
        toast("error", `Could not save ${target.name}: ${errorText(e)}`);
        patch(key, { saving: false });
        return;
      }
    }
    const saved: TextFile = { ...written, content: reviewed };
    patch(key, { file: saved, saving: false, review: null, changed: textOf(key) !== reviewed });
    toast("success", `Saved ${target.name}`);
    emitTo("main", "editor-saved", { tabId: target.tabId, side: target.side });
    requestAnimationFrame(() => runtimes.current.get(key)?.view.focus());
  };

  const reload = async (key: string) => {
    const t = tabOf(key);
    if (!t) return;
    if (t.changed && !(await confirm("Reload file", "Reload from disk and discard your unsaved changes?", "Discard and reload"))) return;
    await load(key);
  };

  const previewInBrowser = async (key: string) => {
    const t = tabOf(key);
    if (!t || !isPreviewable(t.target.name) || t.loading || t.error !== null) return;
    const live = livePageUrl(t.target);
    try {
      await invoke("preview_in_browser", { name: t.target.name, content: textOf(key), baseHref: baseHrefOf(live), localPath: t.target.side === "local" ? t.target.path : null });
      if (t.target.side === "remote" && !live) toast("info", "Opened a preview. To load the page's images and styles too, add the site's Website URL in Site Manager.");
    } catch (e) {
      toast("error", errorText(e));
    }
  };

  const openLive = async (key: string) => {
    const t = tabOf(key);
    const live = t ? livePageUrl(t.target) : null;
    if (!t || !live) return;
    try {
      await invoke("open_url", { url: live });
      if (t.changed) toast("info", "The live page shows the last saved version. Save to see your changes there.");
    } catch (e) {
      toast("error", errorText(e));
    }
  };

  // Taking the queue at start and on every editor-open; the quit question and the window's own close.
  useEffect(() => {
    void take();
    const stops = [listen("editor-open", () => void take())];
    if (!embedded) {
      stops.push(
        listen("app-quit-requested", () => {
          void (async () => {
            if (await askUnsaved()) await invoke("quit_app", {}).catch(() => undefined);
          })();
        }),
        listen("jyr:close-requested", () => {
          void (async () => {
            if (await askUnsaved()) void windowRequest({ window: "destroy" }).catch(() => undefined);
          })();
        }),
      );
      void windowRequest({ window: "holdClose" }).catch(() => undefined);
    }
    return () => stops.forEach((s) => s());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The window title follows the active tab.
  const title = windowTitle(active ? { name: active.target.name, changed: active.changed } : null);
  useEffect(() => {
    if (embedded) return;
    document.title = title;
    void windowRequest({ window: "title", text: title }).catch(() => undefined);
  }, [title, embedded]);

  // The dark theme of every editor follows the page's.
  useEffect(() => {
    for (const rt of runtimes.current.values()) rt.view.dispatch({ effects: rt.theme.reconfigure(dark ? oneDark : []) });
  }, [dark]);

  // Keys of the screen.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = isMac() ? e.metaKey : e.ctrlKey;
      const t = activeRef.current;
      if (uiStore.getState().dialog) return;
      const k = e.key.toLowerCase();
      if (mod && k === "s" && t) {
        e.preventDefault();
        if (t.review !== null) void confirmSave(t.key);
        else startReview(t.key);
      } else if (e.key === "Escape" && t && t.review !== null && !t.saving) {
        e.preventDefault();
        backToEditing(t.key);
      } else if (mod && e.shiftKey && k === "p" && t) {
        e.preventDefault();
        void previewInBrowser(t.key);
      } else if (mod && k === "w" && t) {
        e.preventDefault();
        void closeTab(t.key);
      } else if (mod && e.key === "Tab" && tabsRef.current.length > 1 && t) {
        e.preventDefault();
        const list = tabsRef.current;
        const at = list.findIndex((x) => x.key === t.key);
        const next = (at + (e.shiftKey ? list.length - 1 : 1)) % list.length;
        setActiveKey(list[next].key);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const mountEditor = useCallback(
    (key: string, el: HTMLDivElement | null) => {
      if (!el || runtimes.current.has(key)) return;
      const tab = tabOf(key);
      if (!tab) return;
      const wrap = new Compartment();
      const theme = new Compartment();
      const lang = new Compartment();
      let sizeTimer: ReturnType<typeof setTimeout> | null = null;
      const view = new EditorView({
        parent: el,
        state: EditorState.create({
          doc: "",
          extensions: [
            basicSetup,
            EditorState.lineSeparator.of("\n"),
            wrap.of([]),
            theme.of(darkRef.current ? oneDark : []),
            lang.of([]),
            EditorView.updateListener.of((u) => {
              if (u.selectionSet || u.docChanged) {
                const head = u.state.selection.main.head;
                const line = u.state.doc.lineAt(head);
                patch(key, { line: line.number, col: head - line.from + 1 });
              }
              if (u.docChanged) {
                const t = tabOf(key);
                const before = t?.file?.content ?? "";
                const doc = u.state.doc;
                const changed = doc.length !== before.length || doc.toString() !== before;
                if (t && t.changed !== changed) patch(key, { changed });
                if (sizeTimer) clearTimeout(sizeTimer);
                sizeTimer = setTimeout(() => patch(key, { size: utf8Length(view.state.doc.toString()) }), 120);
              }
            }),
          ],
        }),
      });
      runtimes.current.set(key, { view, wrap, theme, lang, loadedOnce: false });
      const desc = LanguageDescription.matchFilename(languages, tab.target.name);
      if (desc) {
        void desc.load().then(
          (support) => {
            view.dispatch({ effects: lang.reconfigure(support) });
            patch(key, { language: desc.name });
          },
          () => undefined,
        );
      }
      if (pendingLoads.current.delete(key)) void load(key);
    },
    [load, patch],
  );

  const toggleWrap = (key: string) => {
    const t = tabOf(key);
    const rt = runtimes.current.get(key);
    if (!t || !rt) return;
    rt.view.dispatch({ effects: rt.wrap.reconfigure(t.wrap ? [] : EditorView.lineWrapping) });
    patch(key, { wrap: !t.wrap });
  };

  return (
    <div className="editor-screen" data-editor-screen>
      {tabs.length > 0 && (
        <div className="editor-tabs" role="tablist" aria-label="Open files">
          {tabs.map((t) => (
            <div
              key={t.key}
              role="tab"
              aria-selected={t.key === active?.key}
              className={`editor-tab ${t.key === active?.key ? "active" : ""}`}
              title={t.target.path}
              data-tab-key={t.key}
              onClick={() => setActiveKey(t.key)}
              onAuxClick={(e) => {
                if (e.button === 1) {
                  e.preventDefault();
                  void closeTab(t.key);
                }
              }}
            >
              <span className="editor-tab-name">{t.target.name}</span>
              {t.changed && <span className="editor-tab-dot" aria-label="Unsaved changes">•</span>}
              <button
                type="button"
                className="btn ghost icon small"
                aria-label={`Close ${t.target.name}`}
                title="Close (Ctrl+W)"
                onClick={(e) => {
                  e.stopPropagation();
                  void closeTab(t.key);
                }}
              >
                <IconClose size={12} />
              </button>
            </div>
          ))}
          {embedded && (
            <button
              type="button"
              className="btn small editor-close-embedded"
              onClick={() => {
                void (async () => {
                  if (await askUnsaved()) closeWindow();
                })();
              }}
            >
              Close editor
            </button>
          )}
        </div>
      )}
      {tabs.length === 0 && <div className="editor-empty">Choose Edit (F4) on a file in JYR Transfer to open it here.</div>}
      {tabs.map((t) => (
        <TabBody
          key={t.key}
          tab={t}
          shown={t.key === active?.key}
          mount={(el) => mountEditor(t.key, el)}
          onPreview={() => void previewInBrowser(t.key)}
          onLive={() => void openLive(t.key)}
          onWrap={() => toggleWrap(t.key)}
          onReload={() => void reload(t.key)}
          onSave={() => startReview(t.key)}
          onBack={() => backToEditing(t.key)}
          onConfirm={() => void confirmSave(t.key)}
        />
      ))}
      <DialogHost />
      <Toasts />
    </div>
  );
}

interface TabBodyProps {
  tab: TabState;
  shown: boolean;
  mount: (el: HTMLDivElement | null) => void;
  onPreview: () => void;
  onLive: () => void;
  onWrap: () => void;
  onReload: () => void;
  onSave: () => void;
  onBack: () => void;
  onConfirm: () => void;
}

function TabBody({ tab: t, shown, mount, onPreview, onLive, onWrap, onReload, onSave, onBack, onConfirm }: TabBodyProps) {
  const live = livePageUrl(t.target);
  const reviewing = t.review !== null;
  const diff = useMemo<LineDiff | null>(() => (t.review !== null ? lineDiff(t.file?.content ?? "", t.review) : null), [t.review, t.file]);
  const status = reviewing ? "Reviewing changes" : t.changed ? "Unsaved changes" : "Saved";
  return (
    <section className="editor-body" hidden={!shown} aria-label={t.target.name} data-editor-tab={t.key}>
      <div className="editor-toolbar">
        <span className="editor-where" title={t.target.path}>
          {t.target.location} · {t.target.path}
        </span>
        <span className="spacer" />
        {reviewing ? (
          <>
            <button type="button" className="btn small" disabled={t.saving} onClick={onBack}>
              Back to editing
            </button>
            <button type="button" className="btn small primary" disabled={t.saving} onClick={onConfirm}>
              {t.saving ? "Saving…" : "Confirm save"}
            </button>
          </>
        ) : (
          <>
            {isPreviewable(t.target.name) && (
              <button type="button" className="btn small" disabled={t.loading || t.error !== null} onClick={onPreview} title="Preview in browser (Ctrl+Shift+P)">
                Preview in browser
              </button>
            )}
            {live && (
              <button type="button" className="btn small" title={`Open ${live}`} onClick={onLive}>
                Open live page
              </button>
            )}
            <button type="button" className={`btn small ${t.wrap ? "on" : ""}`} aria-pressed={t.wrap} onClick={onWrap}>
              Wrap
            </button>
            <button type="button" className="btn small" disabled={t.loading || t.saving} onClick={onReload}>
              Reload
            </button>
            {t.changed && !t.loading && !t.saving && t.error === null && (
              <button type="button" className="btn small primary" onClick={onSave} title="Review and save (Ctrl+S)">
                Save…
              </button>
            )}
          </>
        )}
      </div>
      {t.loading && <div className="pane-progress" role="progressbar" aria-label="Loading file" />}
      {t.error !== null && (
        <div className="result-box fail editor-error" role="alert">
          {t.error}
        </div>
      )}
      <div className="editor-code" ref={mount} hidden={reviewing || t.error !== null} />
      {reviewing && diff && <ReviewView diff={diff} />}
      <footer className="editor-status" data-editor-status>
        <span>
          Ln {t.line}, Col {t.col}
        </span>
        <span>{t.language}</span>
        <span>UTF-8</span>
        <span>{sizeText(t.size)}</span>
        <span className="editor-state">{status}</span>
      </footer>
    </section>
  );
}

const REVIEW_ROW = 19;

function ReviewView({ diff }: { diff: LineDiff }) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({ count: diff.rows.length, getScrollElement: () => scroller.current, estimateSize: () => REVIEW_ROW, overscan: 20 });
  return (
    <div className="editor-review" data-review>
      <header className="review-head">
        <strong>Review changes before saving</strong>
        <span className="review-counts">
          <span className="review-added">+{diff.added}</span> <span className="review-removed">−{diff.removed}</span>{" "}
          {reviewSummary(diff).replace(/^\+\d+ −\d+ /, "")}
        </span>
      </header>
      {diff.rows.length === 0 ? (
        <div className="review-none">No line changes (only whitespace at the end of the file may differ).</div>
      ) : (
        <div className="review-rows" role="table" aria-label="Changes" ref={scroller}>
          <div style={{ height: virtual.getTotalSize(), position: "relative" }}>
            {virtual.getVirtualItems().map((v) => {
              const r = diff.rows[v.index];
              const style = { position: "absolute" as const, top: v.start, left: 0, right: 0, height: REVIEW_ROW };
              return r.kind === "fold" || r.kind === "more" ? (
                <div key={v.index} className={`review-row ${r.kind}`} role="row" style={style}>
                  {r.text}
                </div>
              ) : (
                <div key={v.index} className={`review-row ${r.kind}`} role="row" style={style}>
                  <span className="ln">{r.oldLine ?? ""}</span>
                  <span className="ln">{r.newLine ?? ""}</span>
                  <span className="sign">{r.kind === "add" ? "+" : r.kind === "remove" ? "−" : " "}</span>
                  <span className="code">{r.text}</span>
                </div>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}
