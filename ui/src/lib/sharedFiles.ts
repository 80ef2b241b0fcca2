// Files shared to the program from outside (a phone's share sheet): the page asks for them when it
// starts and whenever it becomes visible again, and opens the shared-upload tool when there are any.
import type { StoreApi } from "zustand/vanilla";
import { commandClient, has } from "./commands";
import type { UiState } from "./store";

export interface SharedUploadTool {
  kind: "sharedUpload";
  files: unknown[];
}

/** The tool to open for a reply of `take_shared_files`: none for no files or without the tool. */
export function sharedUploadTool(reply: unknown, toolHosted: boolean): SharedUploadTool | null {
  if (!toolHosted || !Array.isArray(reply) || reply.length === 0) return null;
  return { kind: "sharedUpload", files: reply };
}

/** Asks the program for shared files; a failure leaves everything as it was. */
export async function takeSharedFiles(store: StoreApi<UiState>, toolHosted: boolean): Promise<void> {
  if (!has("take_shared_files")) return;
  let reply: unknown;
  try {
    reply = await commandClient.takeSharedFiles();
  } catch {
    return;
  }
  const tool = sharedUploadTool(reply, toolHosted);
  if (tool) store.setState({ tool });
}

type VisibilityDoc = Pick<Document, "visibilityState" | "addEventListener" | "removeEventListener">;

/** Calls `take` now and each time the page becomes visible; the result stops watching. */
export function watchSharedFiles(doc: VisibilityDoc, take: () => void): () => void {
  const onChange = () => {
    if (doc.visibilityState === "visible") take();
  };
  take();
  doc.addEventListener("visibilitychange", onChange);
  return () => doc.removeEventListener("visibilitychange", onChange);
}
