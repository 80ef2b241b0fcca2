import { describe, expect, it, vi } from "vitest";
import { channelData, channelEnd, decodeReply, dispatchEvent, installBridge, invoke, listen, openChannel } from "./bridge";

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

  it("hands channel messages to their channel, answers what the sink answers, and refuses unknown channels", async () => {
    const got: number[][] = [];
    let release: () => void = () => undefined;
    const slow = openChannel((bytes) => {
      got.push([...bytes]);
      return new Promise<void>((done) => (release = done));
    });
    const plain = openChannel(() => undefined);
    expect(slow.ref).toBe(`__CHANNEL__:${slow.id}`);
    expect(plain.id).not.toBe(slow.id);
    const answer = channelData(slow.id, btoa("\x00a\xff"));
    expect(got).toEqual([[0, 97, 255]]);
    expect(answer).toBeInstanceOf(Promise);
    release();
    await answer;
    expect(channelData(plain.id, btoa("x"))).toBe(true);
    slow.close();
    expect(channelData(slow.id, btoa("x"))).toBe(false);
    let ended = false;
    const last = openChannel(() => undefined, () => (ended = true));
    channelEnd(last.id);
    expect(ended).toBe(true);
    expect(channelData(last.id, btoa("x"))).toBe(false);
  });
});
