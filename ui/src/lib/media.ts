// The addresses of previewed media: first the program's jyrmedia scheme, then, after a load
// error, once, the loopback media server whose base address `media_server` gives (asked once per
// page and shared; a failed call is forgotten, so the next switch asks again).
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../bridge";
import { mediaKind, type Entry } from "./files";
import { uiStore } from "./store";

export function mediaKey(sessionId: string | null, path: string): string {
  return `${sessionId ?? ""}|${path}`;
}

export function schemeUrl(key: string): string {
  return `jyrmedia://localhost/${encodeURIComponent(key)}`;
}

let base: Promise<string> | null = null;

export function loopbackBase(): Promise<string> {
  if (!base) {
    const asked = invoke("media_server", {}).then((v) => String(v));
    base = asked;
    asked.catch(() => {
      if (base === asked) base = null;
    });
  }
  return base;
}

/** For tests: forget the base address. */
export function forgetLoopbackBase(): void {
  base = null;
}

export async function loopbackUrl(key: string): Promise<string> {
  return `${await loopbackBase()}/${encodeURIComponent(key)}`;
}

/** The source of one media element: the scheme, then the loopback server, then failed. */
export function useMediaSource(key: string): { src: string | null; failed: boolean; onError: () => void } {
  const [src, setSrc] = useState<string | null>(() => schemeUrl(key));
  const [failed, setFailed] = useState(false);
  const step = useRef(0);
  const keyRef = useRef(key);
  useEffect(() => {
    keyRef.current = key;
    step.current = 0;
    setSrc(schemeUrl(key));
    setFailed(false);
  }, [key]);
  const onError = useCallback(() => {
    if (step.current === 0) {
      step.current = 1;
      setSrc(null);
      loopbackUrl(key).then(
        (url) => {
          if (keyRef.current === key && step.current === 1) setSrc(url);
        },
        () => {
          if (keyRef.current !== key) return;
          step.current = 2;
          setFailed(true);
        },
      );
    } else if (step.current === 1) {
      step.current = 2;
      setSrc(null);
      setFailed(true);
    }
  }, [key]);
  return { src, failed, onError };
}

export interface ViewerItem {
  name: string;
  path: string;
  size: number;
  sessionId: string | null;
}

export interface ViewerState {
  items: ViewerItem[];
  index: number;
}

/** Opens the viewer with every media file of the rows, at the chosen one. */
export function openViewer(rows: Entry[], chosen: Entry, sessionId: string | null): void {
  const items = rows
    .filter((e) => e.kind === "file" && mediaKind(e.name))
    .map((e) => ({ name: e.name, path: e.path, size: e.size, sessionId }));
  const index = items.findIndex((i) => i.path === chosen.path);
  if (index < 0) return;
  uiStore.setState({ viewer: { items, index } satisfies ViewerState });
}

export function closeViewer(): void {
  uiStore.setState({ viewer: null });
}

/** Where the hover preview stands: 24 px beside the pointer, inside the window. */
export function hoverPosition(x: number, y: number, width: number, height: number, boxW = 320, boxH = 240): { left: number; top: number } {
  let left = x + 24;
  if (left + boxW > width) left = Math.max(8, x - 24 - boxW);
  let top = y - boxH / 2;
  top = Math.max(8, Math.min(top, height - boxH - 8));
  return { left, top };
}
