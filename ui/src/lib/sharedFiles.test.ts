import { describe, expect, it } from "vitest";
import { sharedUploadTool, takeSharedFiles, watchSharedFiles } from "./sharedFiles";
import { createUiStore } from "./store";
import { commands } from "./commands";
import { err, installFakeBridge } from "../test/fakeBridge";

describe("shared files", () => {
  it.each([
    ["files with the tool", ["/sdcard/a.jpg"], true, { kind: "sharedUpload", files: ["/sdcard/a.jpg"] }],
    ["files without the tool", ["/sdcard/a.jpg"], false, null],
    ["no files", [], true, null],
    ["a reply that is not a list", { files: ["/a"] }, true, null],
    ["no reply", null, true, null],
  ])("%s", (_, reply, hosted, tool) => {
    expect(sharedUploadTool(reply, hosted)).toEqual(tool);
  });

  describe("asking the program", () => {
    it.each([
      ["opens the tool for the files that came back", { value: ["/a.jpg", "/b.pdf"] }, true, { kind: "sharedUpload", files: ["/a.jpg", "/b.pdf"] }],
      ["asks but opens nothing while the tool is not there", { value: ["/a.jpg"] }, false, "kept"],
      ["leaves an open tool alone when nothing came back", { value: [] }, true, "kept"],
      ["ignores a failure", err("INTERNAL", "no"), true, "kept"],
    ] as const)("%s", async (_, reply, hosted, want) => {
      const fake = installFakeBridge();
      fake.script("take_shared_files", reply);
      const store = createUiStore();
      const open = { kind: "schedules" };
      store.setState({ tool: open });
      await takeSharedFiles(store, hosted);
      expect(fake.callsOf("take_shared_files")).toHaveLength(1);
      expect(store.getState().tool).toEqual(want === "kept" ? open : want);
    });

    it("does not ask a program without the command", async () => {
      const fake = installFakeBridge(commands.map((c) => c.name).filter((n) => n !== "take_shared_files"));
      await takeSharedFiles(createUiStore(), true);
      expect(fake.calls).toEqual([]);
    });
  });

  it("asks at start and each time the page becomes visible, not when it is hidden", () => {
    const listeners = new Set<() => void>();
    const doc = {
      visibilityState: "visible" as DocumentVisibilityState,
      addEventListener: (_: string, f: () => void) => void listeners.add(f),
      removeEventListener: (_: string, f: () => void) => void listeners.delete(f),
    };
    let asked = 0;
    const stop = watchSharedFiles(doc as unknown as Document, () => asked++);
    expect(asked).toBe(1);
    const change = (state: DocumentVisibilityState) => {
      doc.visibilityState = state;
      listeners.forEach((f) => f());
    };
    change("hidden");
    expect(asked).toBe(1);
    change("visible");
    expect(asked).toBe(2);
    stop();
    change("hidden");
    change("visible");
    expect(asked).toBe(2);
  });
});
