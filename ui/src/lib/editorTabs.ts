// The rules of the editor window's tabs: a target's identity and live page, which files preview
// in the browser, where taken targets go, the window title and the questions before closing.

export interface EditorTarget {
  side: "local" | "remote";
  sessionId: string | null;
  path: string;
  name: string;
  location: string;
  tabId: string;
  webUrl: string | null;
  webRoot: string | null;
}

export interface TextFile {
  path: string;
  content: string;
  size: number;
  modified: number | null;
}

export function targetKey(t: EditorTarget): string {
  return `${t.side}:${t.sessionId ?? ""}:${t.path}`;
}

/** The address of a remote file on the site's web server, when its web root holds the file. */
export function livePageUrl(t: EditorTarget): string | null {
  if (t.side !== "remote") return null;
  const web = (t.webUrl ?? "").trim().replace(/\/+$/, "");
  if (!web || !/^https?:\/\//i.test(web)) return null;
  let root = (t.webRoot ?? "").trim();
  if (!root) root = "/";
  root = root.replace(/\/+$/, "");
  if (root && t.path !== root && !t.path.startsWith(`${root}/`)) return null;
  const rest = t.path.slice(root.length).replace(/^\/+/, "");
  const encoded = rest.split("/").map(encodeURIComponent).join("/");
  return `${web}/${encoded}`;
}

/** The live page's folder, for relative links of a preview: the address up to its last "/". */
export function baseHrefOf(live: string | null): string | null {
  if (!live) return null;
  return live.slice(0, live.lastIndexOf("/") + 1);
}

export function isPreviewable(name: string): boolean {
  return /\.(htm|html|xhtml|shtml|svg)$/i.test(name);
}

/** The tabs after taking targets: new keys at the end; the last taken one becomes active. */
export function mergeTaken<T extends { key: string }>(tabs: T[], taken: EditorTarget[], make: (t: EditorTarget) => T): { tabs: T[]; active: string | null } {
  const out = [...tabs];
  let active: string | null = null;
  for (const t of taken) {
    const key = targetKey(t);
    if (!out.some((x) => x.key === key)) out.push(make(t));
    active = key;
  }
  return { tabs: out, active };
}

export function windowTitle(active: { name: string; changed: boolean } | null): string {
  return active ? `${active.name}${active.changed ? " •" : ""} – JYR Transfer Editor` : "JYR Transfer Editor";
}

/** The question before quitting or closing with unsaved files; null when nothing is unsaved. */
export function unsavedQuestion(names: string[]): { title: string; message: string; confirmLabel: string } | null {
  if (names.length === 0) return null;
  const message =
    names.length === 1
      ? `${names[0]} has unsaved changes. Close without saving?`
      : `${names.length} files have unsaved changes:\n${names.join(", ")}\n\nClose without saving them?`;
  return { title: "Unsaved changes", message, confirmLabel: "Discard changes" };
}

/** The size of a text in UTF-8 bytes. */
export function utf8Length(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}
