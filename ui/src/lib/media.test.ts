import { afterEach, describe, expect, it } from "vitest";
import { installBridge } from "../bridge";
import { forgetLoopbackBase, hoverPosition, loopbackUrl, mediaKey, schemeUrl } from "./media";

afterEach(() => {
  installBridge(null);
  forgetLoopbackBase();
});

describe("media addresses", () => {
  it("encode the whole key as one component", () => {
    expect(schemeUrl(mediaKey(null, "/home/a b/x|y.png"))).toBe("jyrmedia://localhost/%7C%2Fhome%2Fa%20b%2Fx%7Cy.png");
    expect(mediaKey("s1", "/v.mp4")).toBe("s1|/v.mp4");
  });

  it("ask the server once, and again after a failure", async () => {
    let calls = 0;
    let fail = true;
    installBridge({
      async invoke(cmd) {
        expect(cmd).toBe("media_server");
        calls++;
        if (fail) throw new Error("no");
        return "http://127.0.0.1:9/tok";
      },
      emit() {},
    });
    await expect(loopbackUrl("|/a.png")).rejects.toThrow();
    fail = false;
    expect(await loopbackUrl("|/a.png")).toBe("http://127.0.0.1:9/tok/%7C%2Fa.png");
    expect(await loopbackUrl("|/b.png")).toBe("http://127.0.0.1:9/tok/%7C%2Fb.png");
    expect(calls).toBe(2);
  });

  it("place the hover preview beside the pointer and inside the window", () => {
    expect(hoverPosition(100, 300, 1280, 800)).toEqual({ left: 124, top: 180 });
    expect(hoverPosition(1200, 300, 1280, 800)).toEqual({ left: 856, top: 180 });
    expect(hoverPosition(200, 300, 400, 800)).toEqual({ left: 8, top: 180 });
    expect(hoverPosition(100, 20, 1280, 800)).toEqual({ left: 124, top: 8 });
    expect(hoverPosition(100, 790, 1280, 800)).toEqual({ left: 124, top: 552 });
  });
});
