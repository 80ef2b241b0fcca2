// The records the page receives from and sends to the program, in their JSON form.
import type { Entry } from "./files";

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

/** Where the sealed site list is kept ("siteSync" of the settings). */
export interface SiteSyncConfig {
  profileId: string;
  path: string;
  includePasswords: boolean;
  lastSync: number | null;
}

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
  siteSync: SiteSyncConfig | null;
  orgServerUrl: string | null;
  remoteAccess?: RemoteAccess | null;
}

/** One folder this computer offers to the user's other computers. */
export interface SharedFolder {
  name: string;
  path: string;
  readOnly: boolean;
}

/** What this computer offers to the user's other computers; a missing value counts as off with no folders. */
export interface RemoteAccess {
  enabled: boolean;
  folders: SharedFolder[];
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

/** The answer of `org_status`: the server, its configuration, the sign-in and the access levels. */
export interface OrgStatus {
  server_url?: string | null;
  /** The server's own configuration, as it sent it (any JSON value). */
  config?: unknown;
  signed_in: boolean;
  user?: { id?: unknown; personal_sites?: boolean; name?: string; email?: string } | null;
  department?: { name?: string } | null;
  blocked?: string | null;
  levels?: Record<string, string>;
  ai?: unknown[];
  [key: string]: unknown;
}

/** One message between the user and the department's administrators. */
export interface OrgMessage {
  id: number;
  body: string;
  from_user_id: unknown;
  from_name: string;
  /** "all" for a message to everyone. */
  audience: string;
  at: number;
  read: boolean;
}

export interface Inbox {
  messages: OrgMessage[];
  unread: number;
}

/** A transfer job as the queue and the engine send it; the queue views read more of its members. */
export interface TransferJob {
  id: string;
  parent_id: string | null;
  profile_id: string;
  dest_profile_id: string | null;
  direction: "upload" | "download" | "copy";
  state: string;
  [key: string]: unknown;
}

/** The payload of "engine": one change of the transfer queue, tagged by its type. */
export type EngineEvent =
  | { type: "job_updated"; job: TransferJob }
  | { type: "jobs_added"; jobs: TransferJob[] }
  | { type: "job_removed"; id: string }
  | { type: "progress"; id: string; bytes_done: number; bytes_total: number | null; speed_bps: number | null }
  | { type: "queue_changed" };

/** The payload of "update-status" and the reply of `update_status`, tagged by its state. */
export type UpdateStatus =
  | { state: "off" }
  | { state: "checking" }
  | { state: "up_to_date"; checked_at: number }
  | { state: "downloading"; version: string; downloaded: number; total: number | null }
  | { state: "installed"; version: string; notes: string | null }
  | { state: "failed"; message: string; checked_at: number };

/** The payload of "auth-prompt": the questions a server asks while a user logs in. */
export interface AuthPrompt {
  id: string;
  server: string;
  name: string;
  instructions: string;
  prompts: { prompt: string; echo: boolean }[];
}

/** The payload of "search": a batch of what a running search found, or its end. */
export type SearchEvent =
  | { type: "batch"; id: string; found: Entry[]; folders_scanned: number; current: string }
  | { type: "done"; id: string; errors: string[]; error: string | null; cancelled: boolean };

/** The payload of "terminal-closed": the terminal that ended and its exit status, when known. */
export interface TerminalClosed {
  id: string;
  status: number | null;
}

/** The payload of "org": a block, a message, changed sites or a changed sign-in. */
export type OrgEvent =
  | { type: "message"; message: unknown }
  | { type: "blocked"; reason: string }
  | { type: "sites" }
  | { type: "session" };

/** The payload of "remote-access": the state of this computer's remote-access host. */
export type RemoteAccessStatus =
  | { state: "off"; reason: string }
  | { state: "connecting" }
  | { state: "on"; folders: number }
  | { state: "problem"; message: string };
