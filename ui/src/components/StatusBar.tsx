import { useUi } from "../lib/store";
import { statusParts } from "../lib/status";

export function StatusBar() {
  const tabs = useUi((s) => s.tabs);
  const activeTabId = useUi((s) => s.activeTabId);
  const jobs = useUi((s) => s.jobs);
  const progress = useUi((s) => s.progress);
  const logs = useUi((s) => s.logs);
  const p = statusParts(tabs, tabs.find((t) => t.id === activeTabId), jobs, progress, logs);
  return (
    <footer className="statusbar" role="status">
      <span data-status="tab">{p.tab}</span>
      <span>{p.sessions}</span>
      <span className="spacer" />
      <span>{p.queue}</span>
      {p.failed && <span className="bad">{p.failed}</span>}
      {p.errors && <span className="bad">{p.errors}</span>}
      <span>{p.speed}</span>
    </footer>
  );
}
