import { describe, expect, it } from "vitest";
import { newRule, readRules, rulesProblem, savedText, splitPatterns, type WatchRule } from "./autoUpload";
import { freshPane, type Tab } from "./store";
import type { ListedProfile } from "./types";

const rule = (over: Partial<WatchRule> = {}): WatchRule => ({
  id: "r1", localPath: "/home/ann/site", profileId: "p1", remotePath: "/var/www", enabled: true, exclude: [], ...over,
});

describe("auto-upload rules", () => {
  it("splits the leave-out text at commas, trimmed, without empty parts", () => {
    expect(splitPatterns(" *.map, dist ,, ,build")).toEqual(["*.map", "dist", "build"]);
    expect(splitPatterns("   ")).toEqual([]);
  });

  it("a new rule takes the connected tab's site and folder, else the first site and /", () => {
    const connected = { status: "connected", profileId: "p2", remote: freshPane("/srv/app") } as Tab;
    const sites = [{ id: "p1" }, { id: "p2" }] as ListedProfile[];
    expect(newRule("/home/ann/app", connected, sites, "id-1")).toEqual(
      rule({ id: "id-1", localPath: "/home/ann/app", profileId: "p2", remotePath: "/srv/app" }),
    );
    expect(newRule("/x", undefined, sites, "id-2")).toMatchObject({ profileId: "p1", remotePath: "/", enabled: true, exclude: [] });
    expect(newRule("/x", undefined, [], "id-3").profileId).toBe("");
  });

  it("refuses a rule without a site or with a server folder not starting with /", () => {
    expect(rulesProblem([rule()])).toBeNull();
    expect(rulesProblem([rule(), rule({ localPath: "/b", profileId: "" })])).toBe(
      "Choose a site and a server folder starting with / for /b.",
    );
    expect(rulesProblem([rule({ localPath: "/c", remotePath: "var/www" })])).toBe(
      "Choose a site and a server folder starting with / for /c.",
    );
  });

  it("counts the enabled rules in the saved notice", () => {
    expect(savedText([rule(), rule({ enabled: false })])).toBe("Watching 1 folder. Saved files upload automatically.");
    expect(savedText([rule(), rule()])).toBe("Watching 2 folders. Saved files upload automatically.");
    expect(savedText([rule({ enabled: false })])).toBe("Auto-upload is off.");
  });

  it("reads the stored rules as copies", () => {
    const stored = [rule({ exclude: ["a"] })];
    const read = readRules(stored);
    read[0].exclude.push("b");
    expect(stored[0].exclude).toEqual(["a"]);
  });
});
