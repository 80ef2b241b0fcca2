import { useUi } from "../lib/store";
import { has } from "../lib/commands";
import { personalSitesAllowed } from "../lib/siteForm";
import { IconGear, IconLogo, IconSites } from "./Icons";
import { QuickConnectForm } from "./QuickConnectForm";
import { ToolsMenu } from "./ToolsMenu";

export function Toolbar() {
  const setSiteManagerOpen = useUi((s) => s.setSiteManagerOpen);
  const setSettingsOpen = useUi((s) => s.setSettingsOpen);
  const org = useUi((s) => s.org);
  const active = useUi((s) => s.tabs.find((t) => t.id === s.activeTabId));
  const disconnectTab = useUi((s) => s.disconnectTab);
  const canConnect = has("connect");
  return (
    <header className="toolbar">
      <span className="brand">
        <IconLogo size={18} />
        <span className="wide-only">JYR Transfer</span>
      </span>
      <button type="button" className="btn" title="Open Site Manager (⌘/Ctrl+S)" aria-label="Site Manager" onClick={() => setSiteManagerOpen(true)}>
        <IconSites />
        <span className="wide-only">Site Manager</span>
      </button>
      {canConnect && personalSitesAllowed(org) && (
        <>
          <span className="toolbar-sep" />
          <QuickConnectForm />
        </>
      )}
      {canConnect && active && (active.status === "connected" || active.status === "connecting") && (
        <button type="button" className="btn" onClick={() => void disconnectTab(active.id)}>
          Disconnect
        </button>
      )}
      <ToolsMenu />
      <span className="spacer" />
      <button type="button" className="btn icon" title="Settings" aria-label="Settings" onClick={() => setSettingsOpen(true)}>
        <IconGear />
      </button>
    </header>
  );
}
