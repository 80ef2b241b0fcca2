import { useUi } from "../lib/store";
import { IconCheck, IconClose, IconInfo, IconWarn } from "./Icons";

export function Toasts() {
  const toasts = useUi((s) => s.toasts);
  const dismiss = useUi((s) => s.dismissToast);
  if (toasts.length === 0) return null;
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast ${t.kind}`} role={t.kind === "error" ? "alert" : "status"} data-toast={t.kind}>
          <span className="icon">{t.kind === "error" ? <IconWarn /> : t.kind === "success" ? <IconCheck /> : <IconInfo />}</span>
          <span className="text">{t.text}</span>
          <button type="button" className="btn ghost icon small" title="Dismiss" aria-label="Dismiss" onClick={() => dismiss(t.id)}>
            <IconClose size={14} />
          </button>
        </div>
      ))}
    </div>
  );
}
