// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { uiStore } from "../lib/store";
import type { QueueJob } from "../lib/queue";
import { ConflictDialog } from "./ConflictDialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function conflict(id: string, over: Partial<QueueJob> = {}): QueueJob {
  return {
    id, parent_id: "folder", profile_id: "p1", dest_profile_id: null, direction: "download",
    local_path: `/home/ann/docs/${id}.txt`, remote_path: `/srv/docs/${id}.txt`, is_dir: false, state: "conflict",
    bytes_total: 1500, bytes_done: 0, priority: 0, conflict_policy: "ask", attempts: 0, max_attempts: 3,
    next_attempt_at: null, error: null, error_code: null, created_at: 100,
    conflict: { source_size: 1500, source_modified: 2000, dest_size: 3, dest_modified: 1000 }, finished_at: null, ...over,
  };
}

const shown = () => document.querySelector(".conflict-intro strong")?.textContent ?? null;
const click = (el: Element | null) => act(async () => void (el as HTMLElement).click());
const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === label) ?? null;

describe("the conflict dialog", () => {
  let fake: FakeBridge;
  let root: Root;

  beforeEach(async () => {
    fake = installFakeBridge();
    fake.script("queue_resolve_conflict", { value: null });
    uiStore.setState({ jobs: {}, conflictDismissed: {}, profiles: [], toasts: [] });
    document.body.innerHTML = '<button id="before">before</button><div id="root"></div>';
    (document.getElementById("before") as HTMLElement).focus();
    root = createRoot(document.getElementById("root")!);
    await act(async () => root.render(<ConflictDialog />));
  });
  afterEach(() => act(() => root.unmount()));

  const put = (...jobs: QueueJob[]) => act(async () => uiStore.setState((s) => ({ jobs: { ...s.jobs, ...Object.fromEntries(jobs.map((j) => [j.id, j])) } })));

  it("keeps the question on screen when a job ahead of it starts waiting too", async () => {
    await put(conflict("b", { created_at: 200 }));
    expect(shown()).toBe("b.txt");
    await put(conflict("a", { created_at: 100 }));
    expect(shown()).toBe("b.txt");
    // Put aside, it gives way to the first waiting job in queue order.
    await act(async () => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(uiStore.getState().conflictDismissed).toEqual({ b: true });
    expect(shown()).toBe("a.txt");
  });

  it("answers for the folder and moves on at once, before the engine's updates come back", async () => {
    await put(conflict("a"), conflict("b"), conflict("c", { parent_id: "other" }));
    expect(shown()).toBe("a.txt");
    await click(document.querySelector("input[value=overwrite]"));
    await click(document.querySelector("[data-apply-all]"));
    await click(button("Apply to all"));
    expect(fake.callsOf("queue_resolve_conflict")).toEqual([{ id: "a", policy: "overwrite", applyToAll: true }]);
    // The sibling was answered too; the job of another folder is asked next.
    expect(shown()).toBe("c.txt");
    await click(button("Apply"));
    expect(fake.callsOf("queue_resolve_conflict")[1]).toEqual({ id: "c", policy: "skip", applyToAll: false });
    expect(shown()).toBeNull();
    expect(document.activeElement?.id).toBe("before");
  });

  it("stays on a job whose answer was refused, with the error shown", async () => {
    fake = installFakeBridge();
    fake.script("queue_resolve_conflict", { error: { code: "NOT_FOUND", message: "job a", retryable: false, fingerprint: null, algorithm: null } });
    await put(conflict("a", { parent_id: null }));
    expect(document.querySelector("[data-apply-all]")).toBeNull();
    await click(button("Apply"));
    expect(shown()).toBe("a.txt");
    expect(uiStore.getState().toasts.map((t) => t.text)).toEqual(["job a"]);
    expect(button("Apply")?.hasAttribute("disabled")).toBe(false);
  });
});
