// The open tool window of the store's `tool` slot, for the kinds this file knows.
import { uiStore, useUi } from "../lib/store";
import { AutoUploadDialog } from "./AutoUploadDialog";
import { SchedulesDialog } from "./SchedulesDialog";

const close = () => uiStore.setState({ tool: null });

export function ScheduleToolWindows() {
  const kind = useUi((s) => (s.tool as { kind?: string } | null)?.kind);
  if (kind === "schedules") return <SchedulesDialog onClose={close} />;
  if (kind === "auto-upload") return <AutoUploadDialog onClose={close} />;
  return null;
}
