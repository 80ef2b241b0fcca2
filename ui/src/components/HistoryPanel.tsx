// "History": the finished transfers, newest first, page by page, with a search over paths, sites
// and errors, and a way to empty the list. It reads the list again when transfers end.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { commandClient, errorText } from "../lib/commands";
import { sizeText, timeText } from "../lib/files";
import { appendPage, directionText, durationText, historySite, isFinished, lastPiece, resultText, splitTail, type HistoryEntry, type QueueJob } from "../lib/queue";
import { formatRate } from "../lib/status";
import { PathLine, TableHead, useRowHeight } from "./QueuePanel";
import { uiStore, useUi } from "../lib/store";
import { useThrottled } from "../lib/throttle";
import "./queue.css";

const PAGE = 200;

/** How many file jobs have ended: when it changes, the history has new entries. */
function useFinishedCount(): number {
  const jobs = useThrottled(useUi((s) => s.jobs), 500);
  return useMemo(() => {
    let n = 0;
    for (const j of Object.values(jobs) as QueueJob[]) if (!j.is_dir && isFinished(j.state)) n++;
    return n;
  }, [jobs]);
}

function HistoryRow({ e }: { e: HistoryEntry }) {
  const rate = e.seconds > 0 && e.bytes > 0 ? formatRate(e.bytes / e.seconds) : "";
  const bad = e.result === "failed";
  return (
    <div className={`q-row h-row ${e.result}`} role="row" data-history-id={e.id}>
      <span role="cell" className="h-when">
        {timeText(e.finished_at)}
      </span>
      <div role="cell" className="q-names" title={`${e.source} → ${e.destination}`}>
        <span className="name">{lastPiece(e.source)}</span>
        <PathLine prefix="to " parts={splitTail(e.destination)} />
      </div>
      <span role="cell" className="q-dir">
        {directionText(e.direction)}
      </span>
      <span role="cell" className="ellipsis q-site" title={historySite(e)}>
        {historySite(e)}
      </span>
      <span role="cell" className="q-size">
        {sizeText(e.bytes)}
      </span>
      <div role="cell" className="q-state h-time">
        <span>{durationText(e.seconds)}</span>
        {rate && <span className="sub">{rate}</span>}
      </div>
      <div role="cell" className="q-state h-result">
        <span className={`q-state-text ${bad ? "failed" : e.result}`}>{resultText(e.result)}</span>
        {e.error && (
          <span className={`sub ${bad ? "bad" : ""}`} title={e.error}>
            {e.error}
          </span>
        )}
      </div>
    </div>
  );
}

export function HistoryPanel() {
  const [search, setSearch] = useState("");
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [more, setMore] = useState(false);
  const [loading, setLoading] = useState(false);
  const finished = useFinishedCount();
  // Each read has a number; a reply that is no longer the newest is dropped.
  const reads = useRef(0);
  const shown = useRef(0);
  shown.current = entries?.length ?? 0;

  /** Reads from `offset` on (0 starts over, keeping as many rows as are shown, at least a page). */
  const read = useCallback(async (text: string, offset: number) => {
    const n = ++reads.current;
    const limit = offset === 0 ? Math.min(1000, Math.max(PAGE, shown.current)) : PAGE;
    setLoading(true);
    try {
      const page = ((await commandClient.historyList(text.trim() === "" ? null : text, limit, offset)) as HistoryEntry[]) ?? [];
      if (n !== reads.current) return;
      setEntries((old) => (offset === 0 ? page : appendPage(old ?? [], page)));
      setMore(page.length === limit);
    } catch (e) {
      if (n !== reads.current) return;
      uiStore.getState().toast("error", errorText(e));
      setEntries((old) => old ?? []);
    } finally {
      if (n === reads.current) setLoading(false);
    }
  }, []);

  // A new search waits for a pause in typing; ended transfers read the list again shortly after.
  useEffect(() => {
    const t = setTimeout(() => void read(search, 0), 250);
    return () => clearTimeout(t);
  }, [search, finished, read]);

  const clear = async () => {
    const s = uiStore.getState();
    const ok = await s.showDialog<boolean>({
      kind: "confirm",
      title: "Clear the transfer history?",
      message: "Every entry of the history is removed. The transferred files themselves are not touched.",
      confirmLabel: "Clear history",
      danger: true,
    });
    if (!ok) return;
    try {
      await commandClient.historyClear();
      s.toast("success", "The transfer history is empty.");
    } catch (e) {
      s.toast("error", errorText(e));
    }
    shown.current = 0;
    await read(search, 0);
  };

  const list = entries ?? [];
  const scroller = useRef<HTMLDivElement>(null);
  const rowHeight = useRowHeight();
  const rows = useVirtualizer({
    count: list.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    getItemKey: (i) => list[i].id,
    overscan: 8,
  });
  useEffect(() => rows.measure(), [rowHeight, rows]);

  return (
    <div className="history-panel">
      <div className="log-controls history-controls">
        <input
          type="search"
          placeholder="Search paths, sites and errors"
          aria-label="Search history"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <span className="q-summary" data-history-count>
          {entries === null ? "" : `${list.length}${more ? "+" : ""} ${list.length === 1 ? "entry" : "entries"}`}
        </span>
        <span className="spacer" />
        <button type="button" className="btn small" onClick={() => void read(search, 0)}>
          Refresh
        </button>
        <button type="button" className="btn small danger-text" disabled={list.length === 0 && !search} onClick={() => void clear()}>
          Clear history
        </button>
      </div>
      <div className="q-table" role="table" aria-label="Transfer history">
        <TableHead className="h-row h-head" columns={[["Finished"], ["Name"], ["Direction"], ["Site"], ["Size"], ["Time"], ["Result"]]} />
        <div className="q-list" ref={scroller} data-history-list>
          {entries === null ? (
            <div className="log-empty">Loading…</div>
          ) : list.length === 0 ? (
            <div className="log-empty">{search.trim() ? "No transfers match the search." : "No finished transfers yet."}</div>
          ) : (
            <>
              <div style={{ height: rows.getTotalSize(), position: "relative" }}>
                {rows.getVirtualItems().map((v) => (
                  <div key={v.key} className="q-slot" style={{ transform: `translateY(${v.start}px)`, height: rowHeight }}>
                    <HistoryRow e={list[v.index]} />
                  </div>
                ))}
              </div>
              {more && (
                <div className="h-more">
                  <button type="button" className="btn small" disabled={loading} onClick={() => void read(search, list.length)}>
                    Show more
                  </button>
                </div>
              )}
            </>
          )}
        </div>
      </div>
    </div>
  );
}
