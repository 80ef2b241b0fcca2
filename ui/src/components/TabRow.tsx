import { has } from "../lib/commands";
import { useUi } from "../lib/store";
import { PaneCountSwitch } from "./PaneArea";
import { IconClose, IconPlus } from "./Icons";

export function TabRow() {
  const tabs = useUi((s) => s.tabs);
  const activeTabId = useUi((s) => s.activeTabId);
  const setActiveTab = useUi((s) => s.setActiveTab);
  const closeTab = useUi((s) => s.closeTab);
  const newTab = useUi((s) => s.newTab);
  return (
    <nav className="tabrow" role="tablist" aria-label="Sessions">
      {tabs.map((t) => (
        <div
          key={t.id}
          className={`tab ${t.id === activeTabId ? "active" : ""}`}
          role="tab"
          tabIndex={0}
          aria-selected={t.id === activeTabId}
          onClick={() => setActiveTab(t.id)}
          onKeyDown={(e) => {
            if (e.key === "Enter" || e.key === " ") {
              e.preventDefault();
              setActiveTab(t.id);
            }
          }}
          title={t.error ?? t.title}
        >
          <span className={`dot ${t.status}`} aria-label={t.status} />
          <span className="title">{t.title}</span>
          <button
            type="button"
            className="close"
            title={`Close ${t.title}`}
            aria-label={`Close ${t.title}`}
            onClick={(e) => {
              e.stopPropagation();
              void closeTab(t.id);
            }}
          >
            <IconClose size={13} />
          </button>
        </div>
      ))}
      <button type="button" className="btn ghost icon small tab-add" title="New tab (⌘/Ctrl+T)" aria-label="New tab" onClick={() => newTab()}>
        <IconPlus size={15} />
      </button>
      {has("local_list") && <PaneCountSwitch />}
    </nav>
  );
}
