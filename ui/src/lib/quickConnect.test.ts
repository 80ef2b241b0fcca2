import { describe, expect, it } from "vitest";
import { parseQuickHost, portDigits, quickConnectProfile, quickConnectSite, type QuickFields } from "./quickConnect";
import type { Profile } from "./types";

const fields = (over: Partial<QuickFields>): QuickFields => ({ protocol: "ftp", host: "", username: "", password: "", port: "", ...over });

describe("quick connect", () => {
  it("takes protocol, user, host and port from an sftp URL and ignores its path", () => {
    const r = quickConnectProfile(fields({ host: "  SFTP://ann%40corp:pw@files.example:2222/var/www ", username: "bob", port: "21" }));
    expect("profile" in r && r.profile).toMatchObject({ protocol: "sftp", host: "files.example", port: 2222, username: "ann@corp", auth: { type: "ask" } });
  });

  it.each([
    ["ftp://host", { protocol: "ftp", host: "host" }],
    ["ftps://u@host", { protocol: "ftps", host: "host", username: "u" }],
    ["plain.host", { host: "plain.host" }],
    ["http://host", { host: "http://host" }],
    ["sftp://host:abc", { protocol: "sftp", host: "host" }],
  ] as const)("parses %s", (text, expected) => {
    expect(parseQuickHost(text)).toEqual(expected);
  });

  it.each([
    [fields({ host: " " }), "Enter a host to connect to."],
    [fields({ host: "h", port: "70000" }), "Port must be between 1 and 65535."],
    [fields({ host: "h", port: "0" }), "Port must be between 1 and 65535."],
    [fields({ host: "h", protocol: "sftp" }), "Enter a user name for SFTP."],
  ])("refuses %o", (f, error) => {
    expect(quickConnectProfile(f)).toEqual({ error });
  });

  it("makes an anonymous site without a user and uses the protocol's default port", () => {
    const r = quickConnectProfile(fields({ host: "h", protocol: "webdavs" }));
    expect("profile" in r && r.profile).toMatchObject({ auth: { type: "anonymous" }, port: 443, folder: "Quick Connect" });
  });

  it("drops everything but digits from the port field", () => {
    expect(portDigits("2a2-2 2")).toBe("2222");
  });

  it("reuses the quick-connect site of the same address and resets its other fields", () => {
    const r = quickConnectProfile(fields({ host: "h", username: "u", port: "21" }));
    if (!("profile" in r)) throw new Error("refused");
    const saved: Profile[] = [
      { ...r.profile, id: "old", name: "x", notes: "kept?", favorite: true, remote_path: "/srv" },
      { ...r.profile, id: "other-folder", folder: "Work" },
    ];
    const same = quickConnectSite(r.profile, saved);
    expect(same).toMatchObject({ id: "old", name: "u@h", favorite: false, notes: null, remote_path: null });
    expect(quickConnectSite({ ...r.profile, port: 2121 }, saved).id).toBe("");
    expect(quickConnectSite({ ...r.profile, username: "", auth: { type: "anonymous" } }, saved).name).toBe("h");
  });
});
