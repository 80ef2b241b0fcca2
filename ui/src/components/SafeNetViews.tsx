// JYR Safe Net: the kept copies of one folder (or one file) of a connected site, and the browser
// over every site that keeps copies. Both restore a copy or delete it for good.
import { useCallback, useEffect, useMemo, useState } from "react";
import { commandClient, errorText } from "../lib/commands";
import { folderOf, sizeText, timeText } from "../lib/files";
import { mayChange, mayWrite } from "../lib/fileRules";
import { actionText, joinCopies, matchCopy, restoredText, type KeptCopy } from "../lib/toolRules";
import { uiStore, useUi } from "../lib/store";
import { levelOf, paneOwner, type Side } from "../lib/transfers";
import { closeTool } from "../lib/tools";
import { FileKindIcon } from "./FileIcons";
import { ModalDialog } from "./ModalDialog";

function confirmPurge(name: string, message: string) {
  return uiStore.getState().showDialog<boolean>({ kind: "confirm", title: `Delete ${name} for good?`, message, confirmLabel: "Delete for good", danger: true });
}

/** One kept copy: name with its sub-line, (the site,) what happened, when, size, and its buttons. */
function KeptRow({ copy, sub, site, a }: { copy: KeptCopy; sub?: string; site?: string; a: RowActions }) {
  return (
    <div className="kept-row" role="row">
      <div className="c-name" title={copy.original}>
        <FileKindIcon kind={copy.is_dir ? "dir" : "file"} />
        <div className="names">
          <span className="name">{copy.name}</span>
          {sub && <span className="sub">{sub}</span>}
        </div>
      </div>
      {site !== undefined && (
        <span className="ellipsis" title={site}>
          {site}
        </span>
      )}
      <span>{actionText(copy.action)}</span>
      <span>{timeText(copy.at)}</span>
      <span>{copy.is_dir ? "Folder" : sizeText(copy.size)}</span>
      <span className="kept-actions">
        <button type="button" className="btn small" disabled={!a.canRestore || a.busy !== null} onClick={a.restore}>
          {a.busy === copy.path ? "…" : "Restore"}
        </button>
        <button type="button" className="btn small ghost danger-text" disabled={!a.canPurge || a.busy !== null} onClick={a.purge}>
          Delete for good
        </button>
      </span>
    </div>
  );
}

/** One row's restore or delete at a time: the busy row, failures as toasts, then the list again. */
function useRowWork(reload: () => Promise<void>) {
  const [busy, setBusy] = useState<string | null>(null);
  const run = async (copy: KeptCopy, work: () => Promise<void>) => {
    setBusy(copy.path);
    try {
      await work();
    } catch (e) {
      uiStore.getState().toast("error", errorText(e));
    } finally {
      setBusy(null);
    }
    await reload();
  };
  return { busy, run };
}

interface RowActions {
  busy: string | null;
  canRestore: boolean;
  canPurge: boolean;
  restore: () => void;
  purge: () => void;
}

export function VersionsDialog({ tabId, side, folder, name }: { tabId: string; side: Side; folder: string; name: string | null }) {
  const tab = useUi((s) => s.tabs.find((t) => t.id === tabId));
  const tabs = useUi((s) => s.tabs);
  const org = useUi((s) => s.org);
  const owner = tab ? paneOwner(tabs, tab, side) : null;
  const sessionId = owner?.sessionId ?? null;
  const level = levelOf(org, owner?.profileId ?? null);
  const [copies, setCopies] = useState<KeptCopy[] | null>(null);

  const load = useCallback(async () => {
    setCopies(null);
    try {
      const list = ((await commandClient.remoteVersions(sessionId, folder)) as KeptCopy[]) ?? [];
      setCopies(name ? list.filter((c) => c.name === name) : list);
    } catch (e) {
      uiStore.getState().toast("error", errorText(e));
      setCopies([]);
    }
  }, [sessionId, folder, name]);
  useEffect(() => void load(), [load]);

  const { busy, run } = useRowWork(load);
  const actions = (c: KeptCopy): RowActions => ({
    busy,
    canRestore: mayWrite(level),
    canPurge: mayChange(level),
    restore: () =>
      void run(c, async () => {
        const at = String(await commandClient.remoteRestore(sessionId, c.path));
        uiStore.getState().toast("success", restoredText(at, c.original));
        void uiStore.getState().refresh(tabId, side);
      }),
    purge: () =>
      void (async () => {
        if (await confirmPurge(c.name, "This copy cannot be brought back afterwards.")) await run(c, async () => void (await commandClient.remotePurgeVersion(sessionId, c.path)));
      })(),
  });

  const close = () => closeTool(uiStore);
  const intro = name ? "Copies of this file that were overwritten or deleted" : `What was deleted or overwritten in ${folder}`;
  return (
    <ModalDialog
      title={name ? `Earlier versions of ${name}` : "JYR Safe Net"}
      width={720}
      onClose={close}
      footer={
        <button type="button" className="btn" onClick={close}>
          Close
        </button>
      }
    >
      <p>{intro}, kept on the site by JYR Safe Net. Restoring a file puts the current one aside first, so nothing is lost either way.</p>
      <div className="kept-table versions" role="table" aria-label="Kept copies">
        <div className="kept-row kept-head" role="row">
          <span>Name</span>
          <span>What happened</span>
          <span>When</span>
          <span>Size</span>
          <span />
        </div>
        {copies === null ? (
          <div className="pane-empty">Looking…</div>
        ) : copies.length === 0 ? (
          <div className="pane-empty">Nothing kept here.</div>
        ) : (
          copies.map((c) => (
            // The columns already say what happened, when and how large: the name stands alone.
            <KeptRow key={c.path} copy={c} a={actions(c)} />
          ))
        )}
      </div>
    </ModalDialog>
  );
}

interface Site {
  id: string;
  name: string;
  keep_days: number;
}

type SiteCopy = KeptCopy & { siteId: string; siteName: string };

export function SafeNetBrowser({ profileId }: { profileId: string | null }) {
  const org = useUi((s) => s.org);
  const [sites, setSites] = useState<Site[] | null>(null);
  const [chosen, setChosen] = useState<string>(profileId ?? "");
  const [copies, setCopies] = useState<SiteCopy[]>([]);
  const [failures, setFailures] = useState<string[]>([]);
  const [loading, setLoading] = useState(false);
  const [search, setSearch] = useState("");

  useEffect(() => {
    (commandClient.safeNetSites() as Promise<Site[]>).then(
      (list) => {
        setSites(list ?? []);
        if (profileId && !(list ?? []).some((s) => s.id === profileId)) setChosen("");
      },
      (e) => {
        uiStore.getState().toast("error", errorText(e));
        setSites([]);
      },
    );
  }, [profileId]);

  const load = useCallback(async () => {
    if (!sites) return;
    const which = chosen ? sites.filter((s) => s.id === chosen) : sites;
    setLoading(true);
    const answers = await Promise.all(
      which.map((site) =>
        (commandClient.safeNetList(site.id) as Promise<KeptCopy[]>).then(
          (list) => ({ site, list: (list ?? []).map((c) => ({ ...c, siteId: site.id, siteName: site.name })) }),
          (e) => ({ site, error: errorText(e) }),
        ),
      ),
    );
    setCopies(joinCopies(answers.map((a) => ("list" in a ? a.list : []))));
    setFailures(answers.flatMap((a) => ("error" in a ? [`${a.site.name}: ${a.error}`] : [])));
    setLoading(false);
  }, [sites, chosen]);
  useEffect(() => void load(), [load]);

  const shown = useMemo(() => copies.filter((c) => matchCopy(c, search)), [copies, search]);
  const site = sites?.find((s) => s.id === chosen);
  const close = () => closeTool(uiStore);

  const { busy, run } = useRowWork(load);
  const actions = (c: SiteCopy): RowActions => {
    const level = levelOf(org, c.siteId);
    return {
      busy,
      canRestore: mayWrite(level),
      canPurge: mayChange(level),
      restore: () =>
        void run(c, async () => {
          const at = String(await commandClient.safeNetRestore(c.siteId, c.path));
          const s = uiStore.getState();
          s.toast("success", restoredText(at, c.original, c.siteName));
          for (const t of s.tabs) if (t.status === "connected" && t.profileId === c.siteId) void s.refresh(t.id, "remote");
        }),
      purge: () =>
        void (async () => {
          if (await confirmPurge(c.name, "This kept copy cannot be brought back afterwards.")) await run(c, async () => void (await commandClient.safeNetPurge(c.siteId, c.path)));
        })(),
    };
  };

  return (
    <ModalDialog
      title="JYR Safe Net"
      width={860}
      onClose={close}
      footer={
        <button type="button" className="btn" onClick={close}>
          Close
        </button>
      }
    >
      {sites !== null && sites.length === 0 ? (
        <p>None of your sites has JYR Safe Net switched on.</p>
      ) : (
        <>
          <p>
            Deleted and overwritten files are kept on each site{site ? ` for ${site.keep_days} days` : ""}. Restore puts a file back where it was; if a newer one is there, that one is kept too.
          </p>
          <div className="safenet-controls">
            <select aria-label="Site" value={chosen} onChange={(e) => setChosen(e.target.value)}>
              <option value="">All sites</option>
              {(sites ?? []).map((s) => (
                <option key={s.id} value={s.id}>
                  {s.name}
                </option>
              ))}
            </select>
            <input type="search" placeholder="Search by name or folder" aria-label="Search by name or folder" value={search} onChange={(e) => setSearch(e.target.value)} />
            <button type="button" className="btn" disabled={loading} onClick={() => void load()}>
              Refresh
            </button>
          </div>
          {failures.map((f) => (
            <p key={f} className="warn-box">
              {f}
            </p>
          ))}
          <div className="kept-table browser" role="table" aria-label="Kept files">
            <div className="kept-row kept-head" role="row">
              <span>Name</span>
              <span>Site</span>
              <span>What happened</span>
              <span>When</span>
              <span>Size</span>
              <span />
            </div>
            {loading || sites === null ? (
              <div className="pane-empty">{chosen ? "Looking on the site…" : "Looking on your sites…"}</div>
            ) : shown.length === 0 ? (
              <div className="pane-empty">{search.trim() ? "Nothing matches." : "Nothing deleted or overwritten is kept here."}</div>
            ) : (
              shown.slice(0, 500).map((c) => (
                // The site, what happened and when have columns of their own: under the name, only
                // the folder it was in.
                <KeptRow key={`${c.siteId}|${c.path}`} copy={c} site={c.siteName} sub={folderOf(c.original)} a={actions(c)} />
              ))
            )}
          </div>
          {shown.length > 500 && <p className="muted">Showing the 500 newest. Search to narrow it down.</p>}
        </>
      )}
    </ModalDialog>
  );
}
