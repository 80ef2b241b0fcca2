// The update part of the settings: installed version, update state, a check button and the
// automatic-update choice (reported to the settings' working copy).
import { useEffect, useState } from "react";
import { commandClient, errorText } from "../lib/commands";
import { onUpdateStatus, untilUnmount } from "../lib/events";
import { uiStore } from "../lib/store";
import type { AppInfo, UpdateStatus } from "../lib/types";


export function updateStateText(s: UpdateStatus | null): string {
  switch (s?.state) {
    case "checking":
      return "Checking for updates…";
    case "up_to_date":
      return "You have the latest version.";
    case "downloading":
      return s.total ? `Downloading ${s.version}… ${Math.floor(((s.downloaded ?? 0) / s.total) * 100)}%` : `Downloading ${s.version}…`;
    case "installed":
      return `Version ${s.version} is installed. Restart to start using it.`;
    case "failed":
      return `The last check failed: ${s.message}`;
    default:
      return "";
  }
}

export function UpdateSection({ autoUpdate, onChange }: { autoUpdate: boolean; onChange: (v: boolean) => void }) {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [version, setVersion] = useState("");
  const [checking, setChecking] = useState(false);

  useEffect(() => {
    (commandClient.updateStatus() as Promise<UpdateStatus>).then(setStatus, () => undefined);
    (commandClient.appInfo() as Promise<AppInfo>).then((i) => setVersion(i.version), () => undefined);
    return untilUnmount(onUpdateStatus(setStatus));
  }, []);

  const check = async () => {
    setChecking(true);
    try {
      setStatus((await commandClient.updateCheckNow()) as UpdateStatus);
    } catch (e) {
      uiStore.getState().toast("error", errorText(e));
    } finally {
      setChecking(false);
    }
  };

  return (
    <div className="settings-grid">
      <div className="ff wide">
        <span>
          Installed version {version}
          {updateStateText(status) ? ` · ${updateStateText(status)}` : ""}
        </span>
        <div>
          <button type="button" className="btn small" disabled={checking} onClick={() => void check()}>
            Check for updates
          </button>
        </div>
      </div>
      <label className="check wide">
        <input type="checkbox" checked={autoUpdate} onChange={(e) => onChange(e.target.checked)} />
        Update automatically in the background
      </label>
    </div>
  );
}
