// The media viewer of the file panes, and the hover preview of their rows: pictures, video and
// audio of local files and of open sessions, loaded through the jyrmedia scheme and, after a load
// error, the loopback media server.
import { useEffect, useRef, useState, type TouchEvent } from "react";
import { mediaKind, sizeText } from "../lib/files";
import { closeViewer, hoverPosition, mediaKey, useMediaSource, type ViewerItem, type ViewerState } from "../lib/media";
import { useUi } from "../lib/store";
import { IconClose } from "./Icons";

export function MediaViewer() {
  const viewer = useUi((s) => s.viewer) as ViewerState | null;
  if (!viewer || viewer.items.length === 0) return null;
  return <ViewerDialog state={viewer} />;
}

function ViewerDialog({ state }: { state: ViewerState }) {
  const [index, setIndex] = useState(state.index);
  const item = state.items[Math.min(index, state.items.length - 1)];
  const many = state.items.length > 1;
  const ref = useRef<HTMLDivElement>(null);
  const touch = useRef<{ x: number; y: number } | null>(null);
  const step = (d: number) => setIndex((i) => (i + d + state.items.length) % state.items.length);

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    ref.current?.focus();
    return () => before?.focus?.();
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const inVideo = (e.target as HTMLElement | null)?.tagName === "VIDEO" || (e.target as HTMLElement | null)?.tagName === "AUDIO";
      if (e.key === "Escape" || (e.key === " " && !inVideo)) {
        e.preventDefault();
        e.stopPropagation();
        closeViewer();
      } else if (many && (e.key === "ArrowRight" || e.key === "ArrowDown")) {
        e.preventDefault();
        step(1);
      } else if (many && (e.key === "ArrowLeft" || e.key === "ArrowUp")) {
        e.preventDefault();
        step(-1);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [many]);

  const onTouchStart = (e: TouchEvent) => {
    const t = e.touches[0];
    touch.current = t ? { x: t.clientX, y: t.clientY } : null;
  };
  const onTouchEnd = (e: TouchEvent) => {
    const start = touch.current;
    const t = e.changedTouches[0];
    touch.current = null;
    if (!start || !t || !many) return;
    const dx = t.clientX - start.x;
    const dy = t.clientY - start.y;
    if (Math.abs(dx) > 60 && Math.abs(dx) > Math.abs(dy)) step(dx < 0 ? 1 : -1);
  };

  return (
    <div className="viewer-backdrop" onClick={(e) => e.target === e.currentTarget && closeViewer()} onTouchStart={onTouchStart} onTouchEnd={onTouchEnd}>
      <div className="viewer" role="dialog" aria-modal="true" aria-label={`Preview of ${item.name}`} tabIndex={-1} ref={ref} data-viewer>
        <header className="viewer-bar">
          <span className="viewer-name" title={item.path}>
            {item.name}
          </span>
          <span className="viewer-meta">
            {sizeText(item.size)}
            {many ? ` · ${index + 1} of ${state.items.length}` : ""}
          </span>
          <span className="spacer" />
          {many && (
            <>
              <button type="button" className="btn ghost icon small" title="Previous (←)" aria-label="Previous" onClick={() => step(-1)}>
                ‹
              </button>
              <button type="button" className="btn ghost icon small" title="Next (→)" aria-label="Next" onClick={() => step(1)}>
                ›
              </button>
            </>
          )}
          <button type="button" className="btn ghost icon small" title="Close (Esc)" aria-label="Close" onClick={closeViewer}>
            <IconClose size={14} />
          </button>
        </header>
        <div className="viewer-stage" onClick={(e) => e.target === e.currentTarget && closeViewer()}>
          <ViewerMedia key={item.path} item={item} />
        </div>
      </div>
    </div>
  );
}

function ViewerMedia({ item }: { item: ViewerItem }) {
  const kind = mediaKind(item.name);
  const { src, failed, onError } = useMediaSource(mediaKey(item.sessionId, item.path));
  const [actual, setActual] = useState(false);
  const [loaded, setLoaded] = useState(false);
  if (failed) {
    return (
      <div className="viewer-failed" role="alert">
        <p>This file can’t be previewed here.</p>
        <p className="muted">
          {kind === "video"
            ? "The video format may not be supported by this computer’s built-in player. Download it to open it in another app."
            : "It may be damaged, too large, or the connection was lost. Download it to open it in another app."}
        </p>
      </div>
    );
  }
  if (!src) return <div className="spinner" />;
  if (kind === "image") {
    return (
      <>
        {!loaded && <div className="spinner viewer-spinner" />}
        <img
          src={src}
          alt={item.name}
          className={`viewer-image ${actual ? "actual" : "fit"}`}
          title={actual ? "Click to fit to the window" : "Click for actual size"}
          onLoad={() => setLoaded(true)}
          onError={onError}
          onClick={() => setActual((a) => !a)}
        />
      </>
    );
  }
  if (kind === "audio") {
    return <audio src={src} controls autoPlay onError={onError} className="viewer-audio" data-media-kind="audio" />;
  }
  return <video src={src} controls autoPlay playsInline onError={onError} className="viewer-video" data-media-kind="video" />;
}

export interface HoverTarget {
  name: string;
  path: string;
  sessionId: string | null;
  x: number;
  y: number;
}

/** The preview beside the pointer over a picture or video row; hidden after a second load error. */
export function HoverPreview({ target }: { target: HoverTarget }) {
  const kind = mediaKind(target.name);
  const { src, failed, onError } = useMediaSource(mediaKey(target.sessionId, target.path));
  // One per file (the pane keys it by path), so a picture that loads at once is not reset after.
  const [ready, setReady] = useState(false);
  if (failed) return null;
  const pos = hoverPosition(target.x, target.y, window.innerWidth, window.innerHeight);
  return (
    <div className="hover-preview" style={{ left: pos.left, top: pos.top }} aria-hidden data-hover-preview>
      {!ready && <div className="spinner" />}
      {src &&
        (kind === "video" ? (
          <video src={src} muted loop autoPlay playsInline onLoadedData={() => setReady(true)} onError={onError} style={{ opacity: ready ? 1 : 0 }} />
        ) : (
          <img src={src} alt="" onLoad={() => setReady(true)} onError={onError} style={{ opacity: ready ? 1 : 0 }} />
        ))}
    </div>
  );
}
