// "Message log": the program's log lines, filtered by level and text, newest 2000 drawn.
import { useEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useUi } from "../lib/store";
import { scrollListToRow } from "../lib/virtualList";
import { copyText, LEVEL_CHOICES, localTime, visibleLogs } from "../lib/logs";

export function LogPanel() {
  const logs = useUi((s) => s.logs);
  const clearLogs = useUi((s) => s.clearLogs);
  const toast = useUi((s) => s.toast);
  const [minRank, setMinRank] = useState(0);
  const [search, setSearch] = useState("");
  const [follow, setFollow] = useState(true);
  const lines = useMemo(() => visibleLogs(logs, minRank, search), [logs, minRank, search]);
  const scroller = useRef<HTMLDivElement>(null);
  const rows = useVirtualizer({
    count: lines.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 20,
    overscan: 20,
  });

  useEffect(() => {
    if (follow && lines.length > 0) scrollListToRow(rows, lines.length - 1, "end");
  }, [follow, lines, rows]);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(copyText(lines));
      toast("success", `Copied ${lines.length} log lines (secrets are already redacted).`);
    } catch {
      toast("error", "Could not copy to the clipboard.");
    }
  };

  return (
    <div className="log-panel">
      <div className="log-controls">
        <label>
          Minimum level
          <select value={minRank} onChange={(e) => setMinRank(Number(e.target.value))}>
            {LEVEL_CHOICES.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
        <input
          type="search"
          placeholder="Search log"
          aria-label="Search log"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <span className="spacer" />
        <label className="check">
          <input type="checkbox" checked={follow} onChange={(e) => setFollow(e.target.checked)} />
          Follow
        </label>
        <button type="button" className="btn small" title="Copy visible lines" onClick={copy}>
          Copy
        </button>
        <button type="button" className="btn small" title="Clear the log view" onClick={() => void clearLogs()}>
          Clear
        </button>
      </div>
      <div className="log-list" ref={scroller} data-log-list>
        {lines.length === 0 ? (
          <div className="log-empty">No messages.</div>
        ) : (
          <div style={{ height: rows.getTotalSize(), position: "relative" }}>
            {rows.getVirtualItems().map((v) => {
              const l = lines[v.index];
              const level = l.level.toLowerCase();
              return (
                <div key={v.key} className="log-line" style={{ transform: `translateY(${v.start}px)` }} data-log-line>
                  <span className="time">{localTime(l.ts)}</span>
                  <span className={`level ${level}`}>{l.level.toUpperCase()}</span>
                  <span className="msg" title={l.message}>
                    {l.message}
                  </span>
                </div>
              );
            })}
          </div>
        )}
      </div>
    </div>
  );
}
