// The records the page receives from and sends to the program, in their JSON form.

export type Protocol = "sftp" | "ftp" | "ftps" | "ftps_implicit" | "s3" | "webdavs" | "webdav" | "device";

export type AuthMode =
  | { type: "password" }
  | { type: "key_file"; path: string }
  | { type: "ask" }
  | { type: "anonymous" }
  | { type: "agent" };

export type AuthType = AuthMode["type"];

export interface ProxyConfig {
  kind: "socks5" | "http";
  host: string;
  port: number;
  username: string | null;
}

export interface JumpHost {
  host: string;
  port: number;
  username: string;
  auth: AuthMode;
}

/** A site profile; the members a new site leaves out are optional here. */
export interface Profile {
  id: string;
  name: string;
  folder: string | null;
  protocol: Protocol;
  host: string;
  port: number;
  username: string;
  auth: AuthMode;
  remote_path: string | null;
  local_path: string | null;
  passive_mode: boolean | null;
  favorite: boolean;
  notes: string | null;
  web_url: string | null;
  web_root: string | null;
  proxy?: ProxyConfig | null;
  jump?: JumpHost | null;
  region?: string | null;
  managed?: boolean;
  keep_deleted_days?: number;
  versions_path?: string | null;
}

export interface ListedProfile extends Profile {
  has_secret: boolean;
}

export type Theme = "system" | "light" | "dark";
export type ConflictPolicy = "ask" | "overwrite" | "skip" | "rename" | "overwrite_if_newer";

export interface LimitSchedule {
  fromHour: number;
  toHour: number;
}

export interface AiConnection {
  id: string;
  name: string;
  provider: "anthropic" | "openai_compatible";
  baseUrl: string;
  model: string;
}

export interface Settings {
  maxConcurrent: number;
  maxPerServer: number;
  maxAttempts: number;
  defaultConflictPolicy: ConflictPolicy;
  verifyByDefault: boolean;
  showHidden: boolean;
  connectTimeoutSecs: number;
  theme: Theme;
  aiConnections: AiConnection[];
  aiActive: string | null;
  hoverPreview: boolean;
  autoUpdate: boolean;
  updateUrl: string | null;
  limitsVersion: number;
  uploadLimitKbps: number;
  downloadLimitKbps: number;
  limitSchedule: LimitSchedule | null;
  notify: boolean;
  watches: unknown[];
  siteSync: unknown | null;
  orgServerUrl: string | null;
  remoteAccess: { enabled: boolean; folders: unknown[] };
}

export interface LogEntry {
  ts: number | string;
  level: string;
  target?: string;
  message: string;
}

export interface KnownHost {
  host: string;
  port: number;
  algorithm: string;
  fingerprint: string;
  added_at: number | null;
}

export interface AppInfo {
  version: string;
  platform: string;
  data_dir: string;
}

export interface OrgStatus {
  signed_in: boolean;
  user?: { personal_sites?: boolean; name?: string; email?: string } | null;
  levels?: Record<string, string>;
  [key: string]: unknown;
}
