// The open tool window of the store's `tool` slot, for the kinds this file knows.
import { useUi } from "../lib/store";
import { AutoUploadDialog } from "./AutoUploadDialog";
import { SchedulesDialog } from "./SchedulesDialog";

export function ScheduleToolWindows() {
  const kind = useUi((s) => s.tool?.kind);
  const closeTool = useUi((s) => s.closeTool);
  if (kind === "schedules") return <SchedulesDialog onClose={closeTool} />;
  if (kind === "auto-upload") return <AutoUploadDialog onClose={closeTool} />;
  return null;
}
