import { describe, expect, it } from "vitest";
import { isMobile } from "./platform";

const DESKTOP = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";

describe("phone layout", () => {
  it.each([
    ["an Android phone, even wide and with a mouse", "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36", false, 1400, true],
    ["an iPhone", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15", true, 390, true],
    ["an iPad in landscape", "Mozilla/5.0 (iPad; CPU OS 17_4 like Mac OS X) AppleWebKit/605.1.15", true, 1180, true],
    ["an iPod", "Mozilla/5.0 (iPod touch; CPU iPhone OS 15_0 like Mac OS X)", true, 320, true],
    ["a narrow touch screen", DESKTOP, true, 759, true],
    ["a touch screen exactly 760 px wide", DESKTOP, true, 760, false],
    ["a narrow window with a mouse", DESKTOP, false, 420, false],
    ["a wide touch screen", DESKTOP, true, 1280, false],
    ["the desktop window", DESKTOP, false, 1280, false],
  ])("%s", (_, userAgent, coarsePointer, width, mobile) => {
    expect(isMobile({ userAgent, coarsePointer, width })).toBe(mobile);
  });
});
