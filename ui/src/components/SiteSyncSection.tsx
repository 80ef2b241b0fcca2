// "Sync sites between devices" in the settings: where the sealed site list is kept (the working
// copy's `siteSync`), the sync passphrase, and "Sync now".
import { useEffect, useState } from "react";
import { commandClient, errorText } from "../lib/commands";
import { canSyncNow, lastSyncText, newSiteSync, passphrasePlaceholder, syncNow, syncedText } from "../lib/siteSync";
import { uiStore, useUi } from "../lib/store";
import type { SiteSyncConfig } from "../lib/types";
import { SiteOptions } from "./SiteOptions";
import "./sitesync.css";

export function SiteSyncSection({ value, onChange }: { value: SiteSyncConfig | null; onChange: (v: SiteSyncConfig | null) => void }) {
  const profiles = useUi((s) => s.profiles);
  const [stored, setStored] = useState(false);
  const [typed, setTyped] = useState("");
  const [running, setRunning] = useState(false);

  useEffect(() => {
    (commandClient.siteSyncHasPassphrase() as Promise<boolean>).then((v) => setStored(v === true), () => undefined);
  }, []);

  const run = async () => {
    if (!value) return;
    setRunning(true);
    try {
      const summary = await syncNow(value, typed, uiStore.getState().settings, () => {
        setTyped("");
        setStored(true);
      });
      const s = uiStore.getState();
      await Promise.all([s.reloadProfiles(), s.reloadSettings()]);
      // The pass wrote its time into the stored settings; the working copy follows.
      onChange({ ...value, lastSync: uiStore.getState().settings?.siteSync?.lastSync ?? value.lastSync });
      s.toast("success", syncedText(summary));
    } catch (e) {
      uiStore.getState().toast("error", errorText(e));
    } finally {
      setRunning(false);
    }
  };

  return (
    <div className="site-sync">
      <p className="note">
        Your site list is sealed with a passphrase only you know and kept as one file on a server you choose. Use the same site, file and passphrase on each device. Nothing goes
        through JYR's own servers.
      </p>
      <label className="check wide">
        <input type="checkbox" checked={value !== null} onChange={(e) => onChange(e.target.checked ? newSiteSync(profiles) : null)} />
        Keep my sites in sync
      </label>
      {value && (
        <div className="settings-grid">
          <div className="ff">
            <label htmlFor="st-sync-site">Keep the file on</label>
            <select id="st-sync-site" value={value.profileId} onChange={(e) => onChange({ ...value, profileId: e.target.value })}>
              {value.profileId === "" && <option value="">Choose a site</option>}
              <SiteOptions profiles={profiles} chosen={value.profileId} />
            </select>
          </div>
          <div className="ff">
            <label htmlFor="st-sync-path">File path on that site</label>
            <input id="st-sync-path" type="text" spellCheck={false} value={value.path} onChange={(e) => onChange({ ...value, path: e.target.value })} />
          </div>
          <div className="ff wide">
            <label htmlFor="st-sync-pass">Sync passphrase</label>
            <input
              id="st-sync-pass"
              type="password"
              autoComplete="new-password"
              placeholder={passphrasePlaceholder(stored)}
              value={typed}
              onChange={(e) => setTyped(e.target.value)}
            />
            <span className="note">If you forget it, set a new one on every device and sync again.</span>
          </div>
          <div className="ff wide">
            <span className="label">Passwords</span>
            <label className="check">
              <input type="checkbox" checked={value.includePasswords} onChange={(e) => onChange({ ...value, includePasswords: e.target.checked })} />
              Also sync site passwords (inside the sealed file)
            </label>
          </div>
          <div className="ff wide site-sync-run">
            <button type="button" className="btn" disabled={!canSyncNow(value, stored, typed, running)} onClick={() => void run()}>
              {running ? "Syncing…" : "Sync now"}
            </button>
            <span className="muted" data-sync-status>
              {lastSyncText(value.lastSync)}
            </span>
          </div>
        </div>
      )}
    </div>
  );
}
