import { beforeEach, describe, expect, it } from "vitest";
import { err, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { canSyncNow, lastSyncText, newSiteSync, passphrasePlaceholder, syncNow, syncedText } from "./siteSync";
import type { Settings } from "./types";

const config = { profileId: "p1", path: "/jyr-transfer-sites.dat", includePasswords: true, lastSync: null };

describe("the site-sync section", () => {
  it("starts a new config on the first site with the usual file and no passwords", () => {
    expect(newSiteSync([{ id: "p9" }, { id: "p1" }])).toEqual({ profileId: "p9", path: "/jyr-transfer-sites.dat", includePasswords: false, lastSync: null });
    expect(newSiteSync([]).profileId).toBe("");
  });

  it("says whether a passphrase is stored", () => {
    expect(passphrasePlaceholder(true)).toBe("Saved. Type to change.");
    expect(passphrasePlaceholder(false)).toBe("At least 8 characters");
  });

  it.each([
    [config, true, "", false, true],
    [config, false, "typed it", false, true],
    [config, false, "", false, false],
    [config, true, "", true, false],
    [{ ...config, profileId: "" }, true, "x", false, false],
  ])("Sync now for %o with stored %s, typed %j, running %s: %s", (c, stored, typed, running, enabled) => {
    expect(canSyncNow(c, stored, typed, running)).toBe(enabled);
  });

  it("reports a pass and the last one", () => {
    expect(syncedText({ added_or_updated: 2, removed: 1, total: 9 })).toBe("Sites synced: 9 in all, 2 added or changed here, 1 removed.");
    expect(lastSyncText(null)).toBe("Not synced yet.");
    expect(lastSyncText(1_800_000_000)).toMatch(/^Last synced .*2027.*\. Syncs again every 15 minutes\.$/);
  });
});

describe("Sync now", () => {
  let fake: FakeBridge;
  const settings = { theme: "dark", siteSync: null } as unknown as Settings;
  beforeEach(() => {
    fake = installFakeBridge();
  });

  it("stores a typed passphrase, saves the store's settings with this config, then syncs", async () => {
    fake.script("site_sync_now", { value: { added_or_updated: 1, removed: 0, total: 3 } });
    let stored = false;
    const summary = await syncNow(config, "a new passphrase", settings, () => (stored = true));
    expect(summary.total).toBe(3);
    expect(stored).toBe(true);
    expect(fake.calls.map((c) => c.cmd)).toEqual(["site_sync_set_passphrase", "save_settings", "site_sync_now"]);
    expect(fake.callsOf("site_sync_set_passphrase")[0]).toEqual({ passphrase: "a new passphrase" });
    expect(fake.callsOf("save_settings")[0]).toEqual({ settings: { theme: "dark", siteSync: config } });
  });

  it("keeps a stored passphrase and stops at the first failing step", async () => {
    fake.script("site_sync_now", err("AUTH_FAILED", "authentication failed: wrong sync passphrase, or the sync file was changed"));
    await expect(syncNow(config, "", settings, () => undefined)).rejects.toMatchObject({ code: "AUTH_FAILED" });
    expect(fake.calls.map((c) => c.cmd)).toEqual(["save_settings", "site_sync_now"]);

    fake = installFakeBridge();
    fake.script("site_sync_set_passphrase", err("INVALID_INPUT", "invalid input: the sync passphrase needs at least 8 characters"));
    await expect(syncNow(config, "short", settings, () => undefined)).rejects.toMatchObject({ code: "INVALID_INPUT" });
    expect(fake.calls.map((c) => c.cmd)).toEqual(["site_sync_set_passphrase"]);
  });
});
