// The compare-and-sync tool window: two locations, the options, Compare, a table of the
// differences with an action per row, and Sync.
import { useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { commandClient, errorText } from "../lib/commands";
import {
  ACTION_LABELS,
  COMPARE_BY_LABELS,
  DEFAULT_EXCLUDE,
  STATUS_TEXT,
  actionsFor,
  compareProblem,
  compareRequest,
  deleteQuestion,
  footerText,
  itemsToSync,
  outcomeText,
  planRows,
  setAllDifferences,
  sideText,
  trimmed,
  type CompareBy,
  type DiffItem,
  type Endpoint,
  type SyncAction,
  type SyncMode,
  type SyncOutcome,
} from "../lib/compareSync";
import { DIRECTION_CHOICES, siteName } from "../lib/schedules";
import { uiStore, useUi } from "../lib/store";
import { ModalDialog } from "./ModalDialog";
import { EndpointPicker } from "./SchedulesDialog";
import "./compare.css";

const ROW_HEIGHT = 30;

function ResultTable({ rows, leftName, rightName, onAction }: { rows: DiffItem[]; leftName: string; rightName: string; onAction: (rel: string, a: SyncAction) => void }) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({ count: rows.length, getScrollElement: () => scroller.current, estimateSize: () => ROW_HEIGHT, overscan: 12 });
  if (rows.length === 0) return <p className="compare-empty">The folders match.</p>;
  return (
    <div className="compare-table" role="table" aria-label="Differences" aria-rowcount={rows.length}>
      <div className="compare-row head" role="row">
        <span role="columnheader">Path</span>
        <span role="columnheader">{leftName}</span>
        <span role="columnheader">Status</span>
        <span role="columnheader">{rightName}</span>
        <span role="columnheader">Action</span>
      </div>
      <div className="compare-scroll" ref={scroller}>
        <div style={{ height: virtual.getTotalSize(), position: "relative" }}>
          {virtual.getVirtualItems().map((v) => {
            const r = rows[v.index];
            return (
              <div
                key={r.rel_path}
                className={`compare-row status-${r.status}`}
                role="row"
                data-rel-path={r.rel_path}
                style={{ position: "absolute", top: 0, left: 0, right: 0, height: ROW_HEIGHT, transform: `translateY(${v.start}px)` }}
              >
                <span role="cell" className="path" title={r.rel_path}>
                  {r.rel_path}
                </span>
                <span role="cell">{sideText(r.left)}</span>
                <span role="cell" className="status">
                  {STATUS_TEXT[r.status]}
                </span>
                <span role="cell">{sideText(r.right)}</span>
                <span role="cell">
                  <select aria-label={`Action for ${r.rel_path}`} value={r.action} onChange={(e) => onAction(r.rel_path, e.target.value as SyncAction)}>
                    {actionsFor(r).map((a) => (
                      <option key={a} value={a}>
                        {ACTION_LABELS[a]}
                      </option>
                    ))}
                  </select>
                </span>
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}

export function CompareSyncDialog({ initialLeft, initialRight, onClose }: { initialLeft: Endpoint; initialRight: Endpoint; onClose: () => void }) {
  const profiles = useUi((s) => s.profiles);
  const [left, setLeft] = useState<Endpoint>(initialLeft);
  const [right, setRight] = useState<Endpoint>(initialRight);
  const [mode, setMode] = useState<SyncMode>("left_to_right");
  const [compareBy, setCompareBy] = useState<CompareBy>("size_time");
  const [exclude, setExclude] = useState(DEFAULT_EXCLUDE);
  const [mirror, setMirror] = useState(false);
  const [includeHidden, setIncludeHidden] = useState(false);
  const [showSame, setShowSame] = useState(false);
  const [rows, setRows] = useState<DiffItem[] | null>(null);
  // The endpoints the rows were compared with; a sync goes to these.
  const [compared, setCompared] = useState<{ left: Endpoint; right: Endpoint } | null>(null);
  const [busy, setBusy] = useState<"compare" | "sync" | null>(null);
  const [setAll, setSetAll] = useState<"" | SyncAction>("");

  const leftName = siteName((compared ?? { left }).left.profile_id, profiles);
  const rightName = siteName((compared ?? { right }).right.profile_id, profiles);
  const shown = useMemo(() => (rows ?? []).filter((r) => showSame || r.status !== "same"), [rows, showSame]);
  const toast = (kind: "info" | "success" | "error", text: string) => uiStore.getState().toast(kind, text);

  const replan = (m: SyncMode, del: boolean) => setRows((rs) => (rs ? planRows(rs, m, del) : rs));

  const compare = async () => {
    const problem = compareProblem(left, right);
    if (problem) return toast("error", problem);
    const req = compareRequest(left, right, { mode, compareBy, exclude, includeHidden, mirror });
    setBusy("compare");
    try {
      const result = (await commandClient.compareFolders(req.left, req.right, req.options, req.mode, req.deleteExtra)) as DiffItem[];
      setRows(result);
      setCompared({ left: req.left, right: req.right });
    } catch (e) {
      toast("error", errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const sync = async () => {
    if (!rows || !compared) return;
    const items = itemsToSync(rows);
    if (items.length === 0) return toast("info", "Nothing to do: every item is set to Skip.");
    const question = deleteQuestion(items, compared.left, compared.right);
    if (question) {
      const ok = await uiStore.getState().showDialog<boolean>({
        kind: "confirm",
        title: "Delete files while syncing?",
        message: question,
        confirmLabel: "Sync and delete",
        danger: true,
      });
      if (!ok) return;
    }
    setBusy("sync");
    try {
      const outcome = (await commandClient.syncFolders(trimmed(compared.left), trimmed(compared.right), items)) as SyncOutcome;
      const { text, failed } = outcomeText(outcome);
      toast(failed ? "error" : "success", text);
      if (!failed) onClose();
    } catch (e) {
      toast("error", errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const footer = (
    <>
      <span className="left compare-summary">{rows ? footerText(rows, leftName, rightName) : ""}</span>
      <button type="button" className="btn" onClick={onClose}>
        Close
      </button>
      <button type="button" className="btn" disabled={busy !== null} onClick={() => void compare()}>
        {busy === "compare" ? "Comparing…" : rows ? "Compare again" : "Compare"}
      </button>
      <button type="button" className="btn primary" disabled={!rows || busy !== null} onClick={() => void sync()}>
        {busy === "sync" ? "Starting…" : "Sync"}
      </button>
    </>
  );

  return (
    <ModalDialog title="Compare & sync folders" width={980} onClose={onClose} footer={footer} className="compare-dialog">
      <div className="compare-sides">
        <EndpointPicker legend="Left" value={left} profiles={profiles} onChange={setLeft} />
        <button
          type="button"
          className="btn small swap"
          onClick={() => {
            setLeft(right);
            setRight(left);
            setRows(null);
            setCompared(null);
          }}
        >
          Swap sides
        </button>
        <EndpointPicker legend="Right" value={right} profiles={profiles} onChange={setRight} />
      </div>
      <div className="compare-options">
        <div className="ff">
          <label htmlFor="compare-mode">Sync direction</label>
          <select
            id="compare-mode"
            value={mode}
            onChange={(e) => {
              const m = e.target.value as SyncMode;
              setMode(m);
              replan(m, mirror);
            }}
          >
            {DIRECTION_CHOICES.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </div>
        <div className="ff">
          <label htmlFor="compare-by">Compare by</label>
          <select id="compare-by" value={compareBy} onChange={(e) => setCompareBy(e.target.value as CompareBy)}>
            {(Object.keys(COMPARE_BY_LABELS) as CompareBy[]).map((c) => (
              <option key={c} value={c}>
                {COMPARE_BY_LABELS[c]}
              </option>
            ))}
          </select>
        </div>
        <div className="ff wide">
          <label htmlFor="compare-exclude">Leave out (comma-separated, * and ? allowed)</label>
          <input id="compare-exclude" type="text" value={exclude} spellCheck={false} onChange={(e) => setExclude(e.target.value)} />
        </div>
        <label className="check">
          <input
            id="compare-mirror"
            type="checkbox"
            checked={mirror && mode !== "both"}
            disabled={mode === "both"}
            onChange={(e) => {
              setMirror(e.target.checked);
              replan(mode, e.target.checked);
            }}
          />
          Mirror: delete extra files on the target and replace newer ones
        </label>
        <label className="check">
          <input type="checkbox" checked={includeHidden} onChange={(e) => setIncludeHidden(e.target.checked)} />
          Include hidden files
        </label>
      </div>
      {rows === null ? (
        <p className="compare-intro">Pick two folders, then Compare. Nothing changes until you press Sync, and you can change the action for every item first.</p>
      ) : (
        <>
          <div className="compare-bar">
            <label className="check">
              <input type="checkbox" checked={showSame} onChange={(e) => setShowSame(e.target.checked)} />
              Show identical items
            </label>
            <span className="spacer" />
            <label htmlFor="compare-set-all">Set all differences to:</label>
            <select
              id="compare-set-all"
              value={setAll}
              onChange={(e) => {
                const a = e.target.value as SyncAction | "";
                setSetAll("");
                if (a) setRows((rs) => (rs ? setAllDifferences(rs, a) : rs));
              }}
            >
              <option value="">Choose…</option>
              {(["copy_right", "copy_left", "skip"] as SyncAction[]).map((a) => (
                <option key={a} value={a}>
                  {ACTION_LABELS[a]}
                </option>
              ))}
            </select>
          </div>
          <ResultTable
            rows={shown}
            leftName={leftName}
            rightName={rightName}
            onAction={(rel, a) => setRows((rs) => (rs ? rs.map((r) => (r.rel_path === rel ? { ...r, action: a } : r)) : rs))}
          />
        </>
      )}
    </ModalDialog>
  );
}

/** The tool window while the store's open tool is "compare": preset from the active tab. */
export function CompareSyncTool() {
  const kind = useUi((s) => (s.tool as { kind?: string } | null)?.kind);
  const tab = useUi((s) => s.tabs.find((t) => t.id === s.activeTabId));
  if (kind !== "compare") return null;
  const left: Endpoint = { profile_id: null, path: tab?.local.path ?? "" };
  const right: Endpoint =
    tab && tab.status === "connected" && tab.profileId ? { profile_id: tab.profileId, path: tab.remote.path } : { profile_id: null, path: "" };
  return <CompareSyncDialog initialLeft={left} initialRight={right} onClose={() => uiStore.setState({ tool: null })} />;
}
