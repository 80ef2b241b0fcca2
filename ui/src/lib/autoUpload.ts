// Watched folders as the auto-upload view edits them: the rules of the settings' `watches`.
import type { Tab } from "./store";
import type { ListedProfile } from "./types";

export interface WatchRule {
  id: string;
  localPath: string;
  profileId: string;
  remotePath: string;
  enabled: boolean;
  exclude: string[];
}

/** The leave-out text split at commas, each part trimmed, empty parts dropped. */
export function splitPatterns(text: string): string[] {
  return text
    .split(",")
    .map((p) => p.trim())
    .filter((p) => p.length > 0);
}

/** A new rule for the chosen folder: the active tab's site and folder when it is connected, else the first site and "/". */
export function newRule(folder: string, tab: Tab | undefined, profiles: ListedProfile[], id: string): WatchRule {
  const connected = !!tab && tab.status === "connected" && !!tab.profileId;
  return {
    id,
    localPath: folder,
    profileId: connected ? tab!.profileId! : profiles[0]?.id ?? "",
    remotePath: connected ? tab!.remote.path || "/" : "/",
    enabled: true,
    exclude: [],
  };
}

/** Why the rules cannot be saved, or null: every rule needs a site and a server folder starting with "/". */
export function rulesProblem(rules: WatchRule[]): string | null {
  const bad = rules.find((r) => !r.profileId || !r.remotePath.startsWith("/"));
  return bad ? `Choose a site and a server folder starting with / for ${bad.localPath}.` : null;
}

/** The notice after a save. */
export function savedText(rules: WatchRule[]): string {
  const on = rules.filter((r) => r.enabled).length;
  if (on === 0) return "Auto-upload is off.";
  return `Watching ${on} folder${on === 1 ? "" : "s"}. Saved files upload automatically.`;
}

export function readRules(watches: unknown[] | undefined): WatchRule[] {
  return (watches ?? []).map((w) => ({ ...(w as WatchRule), exclude: [...((w as WatchRule).exclude ?? [])] }));
}
