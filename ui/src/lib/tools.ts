// The tool windows of the file panes, kept as the store's one open tool.
import type { StoreApi } from "zustand/vanilla";
import type { Entry } from "./files";
import type { UiState } from "./store";
import type { Side } from "./transfers";

export type PaneTool =
  | { kind: "permissions"; tabId: string; side: Side; entries: Entry[] }
  | { kind: "search"; tabId: string; side: Side }
  | { kind: "versions"; tabId: string; side: Side; folder: string; name: string | null }
  | { kind: "safeNet"; profileId: string | null };

export function openTool(store: StoreApi<UiState>, tool: PaneTool): void {
  store.setState({ tool });
}

export function closeTool(store: StoreApi<UiState>): void {
  store.setState({ tool: null });
}
