// Site sync in the settings: the config the section edits, its texts, and the "Sync now" steps.
import { commandClient } from "./commands";
import type { ListedProfile, Settings, SiteSyncConfig } from "./types";

export interface SiteSyncSummary {
  added_or_updated: number;
  removed: number;
  total: number;
}

/** The config of a newly ticked "Keep my sites in sync": the first site, the usual file, no passwords. */
export function newSiteSync(profiles: Pick<ListedProfile, "id">[]): SiteSyncConfig {
  return { profileId: profiles[0]?.id ?? "", path: "/jyr-transfer-sites.dat", includePasswords: false, lastSync: null };
}

export function passphrasePlaceholder(stored: boolean): string {
  return stored ? "Saved. Type to change." : "At least 8 characters";
}

/** "Sync now" needs a site and a passphrase, stored or typed, and no sync under way. */
export function canSyncNow(config: SiteSyncConfig, stored: boolean, typed: string, running: boolean): boolean {
  return !running && config.profileId !== "" && (stored || typed !== "");
}

export function syncedText(s: SiteSyncSummary): string {
  return `Sites synced: ${s.total} in all, ${s.added_or_updated} added or changed here, ${s.removed} removed.`;
}

export function lastSyncText(lastSync: number | null | undefined): string {
  if (lastSync === null || lastSync === undefined) return "Not synced yet.";
  const when = new Date(lastSync * 1000).toLocaleString(undefined, {
    day: "numeric",
    month: "short",
    year: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
  return `Last synced ${when}. Syncs again every 15 minutes.`;
}

/**
 * "Sync now": a typed passphrase is stored first, the settings are saved with this config, then one
 * pass runs. Answers the pass's summary; a failing step rejects with its error.
 */
export async function syncNow(config: SiteSyncConfig, typed: string, settings: Settings | null, onPassphraseStored: () => void): Promise<SiteSyncSummary> {
  if (typed) {
    await commandClient.siteSyncSetPassphrase(typed);
    onPassphraseStored();
  }
  if (settings) await commandClient.saveSettings({ ...settings, siteSync: config });
  return (await commandClient.siteSyncNow()) as SiteSyncSummary;
}
