import { describe, expect, it, vi } from "vitest";
import { decodeReply, dispatchEvent, installBridge, invoke, listen } from "./bridge";

describe("bridge", () => {
  it("turns an ok:false reply into the CommandError", () => {
    const err = { code: "NOT_FOUND", message: "no such site", retryable: false };
    expect(() => decodeReply(JSON.stringify({ ok: false, error: err }))).toThrow();
    try {
      decodeReply(JSON.stringify({ ok: false, error: err }));
    } catch (e) {
      expect(e).toEqual(err);
    }
    expect(decodeReply('{"ok":true,"value":[1,2]}')).toEqual([1, 2]);
    expect(decodeReply('{"ok":true}')).toBeNull();
  });

  it("rejects when there is no program behind the page", async () => {
    installBridge(null);
    await expect(invoke("app_info")).rejects.toMatchObject({ code: "INTERNAL" });
  });

  it("fans events out and stops after unsubscribe, past a throwing listener", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const got: unknown[] = [];
    const stopBad = listen("log", () => {
      throw new Error("bad");
    });
    const stop = listen("log", (p) => got.push(p));
    dispatchEvent("log", { n: 1 });
    stop();
    stopBad();
    dispatchEvent("log", { n: 2 });
    expect(got).toEqual([{ n: 1 }]);
  });
});
