// The tool window of the file panes that is open now, if any (the store keeps one tool).
import { useUi } from "../lib/store";
import type { PaneTool } from "../lib/tools";
import { PermissionsDialog } from "./PermissionsDialog";
import { SafeNetBrowser, VersionsDialog } from "./SafeNetViews";
import { SearchPanel } from "./SearchPanel";

export function PaneTools() {
  const tool = useUi((s) => s.tool) as PaneTool | null;
  switch (tool?.kind) {
    case "permissions":
      return <PermissionsDialog tabId={tool.tabId} side={tool.side} entries={tool.entries} />;
    case "search":
      return <SearchPanel tabId={tool.tabId} side={tool.side} />;
    case "versions":
      return <VersionsDialog tabId={tool.tabId} side={tool.side} folder={tool.folder} name={tool.name} />;
    case "safeNet":
      return <SafeNetBrowser profileId={tool.profileId} />;
    default:
      return null;
  }
}
