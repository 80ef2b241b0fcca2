import { describe, expect, it } from "vitest";
import { camelName, commandClient, commands, errorText } from "./commands";
import { installFakeBridge } from "../test/fakeBridge";

describe("command client", () => {
  it("has one method per command of the manifest", () => {
    for (const c of commands) expect(typeof commandClient[camelName(c.name)], c.name).toBe("function");
    expect(camelName("queue_resolve_conflict")).toBe("queueResolveConflict");
  });

  it("sends the manifest's argument keys in order, absent ones as null", async () => {
    const fake = installFakeBridge();
    await commandClient.forgetHost("h", 22);
    await commandClient.historyList("x");
    expect(fake.calls).toEqual([
      { cmd: "forget_host", args: { host: "h", port: 22 } },
      { cmd: "history_list", args: { search: "x", limit: null, offset: null } },
    ]);
  });

  it("sends save_profile as one snake_case request and connect with its defaults", async () => {
    const fake = installFakeBridge();
    await commandClient.saveProfile({ id: "" }, "", true, { jumpSecret: "j" });
    await commandClient.connect("p1");
    expect(fake.calls[0].args).toEqual({ req: { profile: { id: "" }, secret: null, remember: true, proxy_secret: null, jump_secret: "j" } });
    expect(fake.calls[1].args).toEqual({ profileId: "p1", secret: null, remember: false, attemptId: null });
  });

  it("words failures by their message", () => {
    expect(errorText({ code: "X", message: "no such site" })).toBe("no such site");
    expect(errorText(new Error("boom"))).toBe("boom");
    expect(errorText(42)).toBe("42");
  });
});
