// The update slot: after an update was installed, a dialog once per version, then a banner.
import { useEffect, useState } from "react";
import { commandClient, errorText } from "../lib/commands";
import { onUpdateStatus } from "../lib/events";
import { useUi } from "../lib/store";
import type { UpdateStatus } from "../lib/types";
import { ModalDialog } from "./ModalDialog";


export function UpdateNotice() {
  const [status, setStatus] = useState<UpdateStatus>({ state: "off" });
  const [later, setLater] = useState<string | null>(null);
  const [restarting, setRestarting] = useState(false);
  const toast = useUi((s) => s.toast);

  useEffect(() => {
    let alive = true;
    (commandClient.updateStatus() as Promise<UpdateStatus>).then(
      (s) => alive && s && setStatus(s),
      () => undefined,
    );
    const subscribed = onUpdateStatus(setStatus);
    return () => {
      alive = false;
      void subscribed.then((stop) => stop());
    };
  }, []);

  if (status.state !== "installed" || !status.version) return null;
  const version = status.version;
  const restart = async () => {
    setRestarting(true);
    try {
      await commandClient.updateRestart();
    } catch (e) {
      toast("error", `Could not restart: ${errorText(e)}`);
    } finally {
      setRestarting(false);
    }
  };
  const restartButton = (
    <button type="button" className="btn primary" disabled={restarting} onClick={() => void restart()}>
      {restarting ? "Restarting…" : "Restart now"}
    </button>
  );
  if (later === version) {
    return (
      <div className="update-banner" role="status">
        <span>JYR Transfer {version} is installed. Restart to start using it.</span>
        {restartButton}
      </div>
    );
  }
  return (
    <ModalDialog
      title="Update installed"
      onClose={() => setLater(version)}
      footer={
        <>
          <button type="button" className="btn" onClick={() => setLater(version)}>
            Later
          </button>
          {restartButton}
        </>
      }
    >
      <p>JYR Transfer {version} has been installed. Restart the app to start using it.</p>
      {status.notes && <p className="advice" style={{ whiteSpace: "pre-wrap" }}>{status.notes}</p>}
    </ModalDialog>
  );
}
