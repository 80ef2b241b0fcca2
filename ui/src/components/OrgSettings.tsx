// The organisation's sections of the settings: the server and the signed-in user (saved at once,
// through the organisation's own commands), and the remote access to this computer (part of the
// dialog's working copy, saved with it), with the live status of the remote-access host.
import { useEffect, useState } from "react";
import { fileDialogs } from "../bridge";
import { commandClient, errorText, has } from "../lib/commands";
import { onRemoteAccess, untilUnmount } from "../lib/events";
import { addSharedFolder, remoteAccessOf, remoteStatusLine, shareName, shortPath, signInOffer } from "../lib/org";
import { uiStore, useUi } from "../lib/store";
import type { RemoteAccess, RemoteAccessStatus, SharedFolder } from "../lib/types";
import "./org.css";

/** Whether the program has the commands of the organisation section. */
export function hasOrgSection(): boolean {
  return has("org_status", "org_set_server", "org_sign_out");
}

export function OrgSection() {
  const org = useUi((s) => s.org);
  const storedUrl = useUi((s) => s.settings?.orgServerUrl ?? null);
  const [address, setAddress] = useState(org?.server_url ?? storedUrl ?? "");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const serverUrl = org?.server_url ?? null;

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  // The address is proved and stored; the sign-in gate then takes over in front of the window.
  const signIn = () =>
    run(async () => {
      await commandClient.orgSetServer(address);
      const s = uiStore.getState();
      await s.reloadSettings().catch(() => undefined);
      await s.loadOrg();
      s.setSettingsOpen(false);
    });

  const remove = () =>
    run(async () => {
      await commandClient.orgSetServer("");
      setAddress("");
      await uiStore.getState().reloadSettings().catch(() => undefined);
      await uiStore.getState().loadOrg();
    });

  const signOut = () =>
    run(async () => {
      await commandClient.orgSignOut();
      await uiStore.getState().loadOrg();
    });

  if (org?.signed_in) {
    const user = org.user ?? {};
    const department = org.department?.name;
    return (
      <div className="org-section" data-org-section>
        <div className="org-who">
          <div className="org-who-text">
            <div className="org-user">
              {user.name || user.email || "Signed in"}
              {user.name && user.email && <span className="muted"> · {user.email}</span>}
            </div>
            <div className="note">{[department, signInOffer(org.config).name].filter(Boolean).join(" · ")}</div>
            <div className="note org-url" title={serverUrl ?? ""}>
              {serverUrl}
            </div>
          </div>
          <button type="button" className="btn" disabled={busy} onClick={() => void signOut()}>
            Sign out
          </button>
        </div>
        {error && <p className="org-error">{error}</p>}
      </div>
    );
  }

  return (
    <div className="org-section" data-org-section>
      <div className="ff">
        <label htmlFor="st-org-server">Organisation server</label>
        <div className="row">
          <input
            id="st-org-server"
            placeholder="https://jyr.example.org"
            spellCheck={false}
            value={address}
            onChange={(e) => setAddress(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && address.trim() && !busy) void signIn();
            }}
          />
          <button type="button" className="btn primary" disabled={busy || !address.trim()} onClick={() => void signIn()}>
            Sign in
          </button>
          {serverUrl && (
            <button type="button" className="btn" disabled={busy} onClick={() => void remove()}>
              Remove
            </button>
          )}
        </div>
        <span className="note">The address your organisation gave you. Without one, JYR Transfer works on its own.</span>
        {error && (
          <span className="error" role="alert">
            {error}
          </span>
        )}
      </div>
    </div>
  );
}

/** The host's status: asked once when the section opens (where the program has the command),
 *  then followed through "remote-access". */
function useRemoteAccessStatus(): RemoteAccessStatus | null {
  const [status, setStatus] = useState<RemoteAccessStatus | null>(null);
  useEffect(() => {
    let heard = false;
    let live = true;
    if (has("remote_access_status"))
      (commandClient.remoteAccessStatus() as Promise<RemoteAccessStatus>).then(
        (s) => live && !heard && setStatus(s),
        () => undefined,
      );
    const stop = untilUnmount(
      onRemoteAccess((s) => {
        heard = true;
        setStatus(s);
      }),
    );
    return () => {
      live = false;
      stop();
    };
  }, []);
  return status;
}

export interface RemoteAccessSectionProps {
  /** The working copy's `remoteAccess`. */
  value: RemoteAccess | null | undefined;
  /** Whether it equals the stored one. */
  saved: boolean;
  onChange: (next: RemoteAccess) => void;
}

export function RemoteAccessSection({ value, saved, onChange }: RemoteAccessSectionProps) {
  const ra = remoteAccessOf(value);
  const status = useRemoteAccessStatus();
  const line = remoteStatusLine(status, saved);

  const setFolder = (i: number, patch: Partial<SharedFolder>) =>
    onChange({ ...ra, folders: ra.folders.map((f, j) => (j === i ? { ...f, ...patch } : f)) });

  const add = async () => {
    try {
      const path = await fileDialogs.open({ title: "Folder to reach from your other devices", directory: true });
      if (path) onChange(addSharedFolder(remoteAccessOf(value), path));
    } catch (e) {
      uiStore.getState().toast("error", errorText(e));
    }
  };

  return (
    <div className="remote-access" data-remote-access>
      <p className="note">
        Open the folders you choose here from your phone or another computer where you sign in with the same account. Nobody
        else can see or reach them, and nothing else on this computer is shared. This computer must be on with JYR Transfer
        running.
      </p>
      <label className="check">
        <input type="checkbox" checked={ra.enabled} onChange={(e) => onChange({ ...ra, enabled: e.target.checked })} />
        Let me open these folders from my other devices
      </label>
      <div className="share-head">Shared folders</div>
      <ul className="share-list" aria-label="Shared folders">
        {ra.folders.map((f, i) => (
          <li key={f.path} className="share-row">
            <input
              aria-label="Name on your other devices"
              title="Name on your other devices"
              value={f.name}
              onChange={(e) => setFolder(i, { name: shareName(e.target.value) })}
            />
            <span className="share-path" title={f.path}>
              <span dir="ltr">{shortPath(f.path)}</span>
            </span>
            <label className="check" title="Your other devices can open and download, but not change anything">
              <input type="checkbox" checked={f.readOnly} onChange={(e) => setFolder(i, { readOnly: e.target.checked })} />
              Read-only
            </label>
            <button type="button" className="btn small" onClick={() => onChange({ ...ra, folders: ra.folders.filter((_, j) => j !== i) })}>
              Remove
            </button>
          </li>
        ))}
      </ul>
      <div className="share-foot">
        <button type="button" className="btn small" onClick={() => void add()}>
          Add a folder…
        </button>
        {line && (
          <span className={`ra-status ${line.tone}`} role="status" data-remote-status>
            {line.text}
          </span>
        )}
      </div>
    </div>
  );
}
