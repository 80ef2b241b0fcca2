// The rules of the site form: drafts, protocol and logon changes, the form's own checks, the site
// list's search and groups. Pure functions over the profile's JSON form.
import type { AuthType, ListedProfile, Profile, Protocol, ProxyConfig } from "./types";

export const DEFAULT_PORTS: Record<Protocol, number> = {
  sftp: 22,
  ftp: 21,
  ftps: 21,
  ftps_implicit: 990,
  s3: 443,
  webdavs: 443,
  webdav: 80,
  device: 443,
};

export const PROTOCOL_CHOICES: { value: Protocol; label: string }[] = [
  { value: "sftp", label: "SFTP – SSH File Transfer Protocol" },
  { value: "ftps", label: "FTPS – FTP over explicit TLS" },
  { value: "ftps_implicit", label: "FTPS – FTP over implicit TLS" },
  { value: "ftp", label: "FTP – unencrypted (not recommended)" },
  { value: "s3", label: "S3 – Amazon S3, Cloudflare R2, Backblaze B2, Wasabi, MinIO" },
  { value: "webdavs", label: "WebDAV over HTTPS – Nextcloud, ownCloud, NAS" },
  { value: "webdav", label: "WebDAV over HTTP – unencrypted (not recommended)" },
];

export const S3_ENDPOINTS = [
  "s3.amazonaws.com",
  "<account-id>.r2.cloudflarestorage.com",
  "s3.us-west-004.backblazeb2.com",
  "s3.wasabisys.com",
  "nyc3.digitaloceanspaces.com",
];

export const UNENCRYPTED_WARNING =
  " This connection is not encrypted. Your password and files can be read by anyone on the network path. Prefer an encrypted protocol.";

export function isFtpFamily(p: Protocol): boolean {
  return p === "ftp" || p === "ftps" || p === "ftps_implicit";
}

export function allowsProxy(p: Protocol): boolean {
  return p === "sftp" || isFtpFamily(p);
}

export function isWebdav(p: Protocol): boolean {
  return p === "webdav" || p === "webdavs";
}

export const QUICK_CONNECT_FOLDER = "Quick Connect";

export function newSiteDraft(): Profile {
  return {
    id: "",
    name: "New site",
    folder: null,
    protocol: "sftp",
    host: "",
    port: 22,
    username: "",
    auth: { type: "password" },
    remote_path: null,
    local_path: null,
    passive_mode: true,
    favorite: false,
    notes: null,
    web_url: null,
    web_root: null,
  };
}

export function toProfileDraft(listed: ListedProfile): Profile {
  const { has_secret: _ignored, ...rest } = listed;
  return {
    ...rest,
    folder: rest.folder ?? null,
    remote_path: rest.remote_path ?? null,
    local_path: rest.local_path ?? null,
    notes: rest.notes ?? null,
    web_url: rest.web_url ?? null,
    web_root: rest.web_root ?? null,
    passive_mode: rest.passive_mode ?? true,
  };
}

export interface Secrets {
  secret: string;
  proxySecret: string;
  jumpSecret: string;
}

export const NO_SECRETS: Secrets = { secret: "", proxySecret: "", jumpSecret: "" };

export function isFormChanged(selected: ListedProfile | null, draft: Profile, secrets: Secrets): boolean {
  if (!selected) return true;
  if (secrets.secret !== "" || secrets.proxySecret !== "" || secrets.jumpSecret !== "") return true;
  return JSON.stringify(draft) !== JSON.stringify(toProfileDraft(selected));
}

/** Sets an optional member to null, or leaves it out when the draft never had it. */
function dropped<K extends keyof Profile>(p: Profile, key: K): Partial<Profile> {
  return key in p ? { [key]: null } : {};
}

export function applyProtocolChange(p: Profile, protocol: Protocol): Profile {
  const next: Profile = { ...p, protocol };
  if (p.port === DEFAULT_PORTS[p.protocol]) next.port = DEFAULT_PORTS[protocol];
  const t = p.auth.type;
  if ((t === "key_file" || t === "agent") && protocol !== "sftp") next.auth = { type: "password" };
  if (t === "anonymous" && !isFtpFamily(protocol)) next.auth = { type: "password" };
  if (protocol !== "sftp" && p.jump) Object.assign(next, dropped(p, "jump"));
  if (!allowsProxy(protocol) && p.proxy) Object.assign(next, dropped(p, "proxy"));
  if (protocol === "s3") next.region = p.region || "us-east-1";
  else if ("region" in p) next.region = null;
  return next;
}

export function applyLogonType(p: Profile, type: AuthType): Profile {
  if (type === "key_file") {
    return { ...p, auth: { type: "key_file", path: p.auth.type === "key_file" ? p.auth.path : "" } };
  }
  return { ...p, auth: { type } as Profile["auth"] };
}

export function applyProxyKind(p: Profile, kind: ProxyConfig["kind"] | null): Profile {
  if (kind === null) return { ...p, proxy: null };
  if (p.proxy) return { ...p, proxy: { ...p.proxy, kind } };
  return { ...p, proxy: { kind, host: "", port: kind === "http" ? 8080 : 1080, username: null } };
}

export function applyJumpToggle(p: Profile, on: boolean): Profile {
  if (!on) return { ...p, jump: null };
  return { ...p, jump: { host: "", port: 22, username: p.username, auth: { type: "agent" } } };
}

export function logonChoices(protocol: Protocol): { value: AuthType; label: string }[] {
  const out: { value: AuthType; label: string }[] = [
    { value: "password", label: "Normal (password)" },
    { value: "ask", label: "Ask for password every time" },
  ];
  if (protocol === "sftp") {
    out.push({ value: "key_file", label: "Key file" });
    out.push({ value: "agent", label: "SSH agent (ssh-agent, 1Password, Pageant)" });
  }
  if (isFtpFamily(protocol)) out.push({ value: "anonymous", label: "Anonymous" });
  return out;
}

function validPort(n: unknown): boolean {
  return typeof n === "number" && Number.isInteger(n) && n >= 1 && n <= 65535;
}

export type FormErrors = Partial<
  Record<"name" | "host" | "port" | "username" | "auth" | "proxy" | "web_url" | "keyPath" | "jump", string>
>;

/** The form's own checks; a later check replaces the message of an earlier one with the same key. */
export function validateSiteForm(p: Profile): FormErrors {
  const e: FormErrors = {};
  const host = p.host.trim();
  const ftp = isFtpFamily(p.protocol);
  if (p.name.trim() === "") e.name = "Give the site a name.";
  if (host === "") e.host = "Enter the server host name or IP address.";
  if (/[\s/]/.test(host)) e.host = "Enter only the host name, without spaces, slashes or ftp://.";
  if (!validPort(p.port)) e.port = "Port must be between 1 and 65535.";
  if (p.auth.type !== "anonymous" && p.username.trim() === "") e.username = "Enter the user name.";
  if (p.auth.type === "anonymous" && !ftp) e.auth = "Anonymous login is only for FTP.";
  if (p.proxy && !allowsProxy(p.protocol)) e.proxy = "Proxies work with SFTP and FTP sites.";
  const url = (p.web_url ?? "").trim();
  if (url !== "" && !/^https?:\/\/\S+$/i.test(url)) e.web_url = "Start the website URL with http:// or https://.";
  if (p.auth.type === "key_file") {
    if (p.protocol !== "sftp") e.auth = "Key files only work with SFTP.";
    if (p.auth.path.trim() === "") e.keyPath = "Choose your private key file.";
  }
  if (p.auth.type === "agent" && p.protocol !== "sftp") e.auth = "The SSH agent only works with SFTP.";
  if (p.proxy) {
    if (p.proxy.host.trim() === "" || !validPort(p.proxy.port)) e.proxy = "Enter the proxy's host and port.";
    if (p.protocol === "ftps_implicit") e.proxy = "Implicit FTPS cannot go through a proxy; use explicit FTPS.";
  }
  if (p.jump) {
    if (p.jump.host.trim() === "" || p.jump.username.trim() === "" || !validPort(p.jump.port)) {
      e.jump = "Enter the jump host's address, port and user name.";
    }
    if (p.jump.auth.type === "key_file" && p.jump.auth.path.trim() === "") e.jump = "Choose the jump host's key file.";
  }
  return e;
}

export function hasErrors(e: FormErrors): boolean {
  return Object.keys(e).length > 0;
}

export function managedSiteLabel(p: Profile): string {
  if (p.protocol === "device") return p.notes || "Your computer";
  return "Department site";
}

export function siteSubtitle(p: Profile): string {
  if (p.managed) return managedSiteLabel(p);
  return `${p.protocol.toUpperCase().replace("_IMPLICIT", " implicit")} · ${p.host}`;
}

export function siteFolder(p: Profile): string {
  return (p.folder ?? "").trim() || "My Sites";
}

export function filterSites<T extends Profile>(sites: T[], query: string): T[] {
  const q = query.trim().toLowerCase();
  if (q === "") return sites;
  return sites.filter((s) => [s.name, s.host, s.username, s.folder ?? ""].join(" ").toLowerCase().includes(q));
}

export interface SiteGroup<T> {
  title: string;
  sites: T[];
}

export const FAVORITES_TITLE = "★ Favorites";

export function groupSites<T extends Profile>(sites: T[]): SiteGroup<T>[] {
  const groups: SiteGroup<T>[] = [];
  const favourites = sites.filter((s) => s.favorite);
  if (favourites.length) groups.push({ title: FAVORITES_TITLE, sites: favourites });
  const byFolder = new Map<string, SiteGroup<T>>();
  for (const s of sites) {
    const title = siteFolder(s);
    let g = byFolder.get(title);
    if (!g) {
      g = { title, sites: [] };
      byFolder.set(title, g);
      groups.push(g);
    }
    g.sites.push(s);
  }
  return groups;
}

/** The distinct folder names of the saved sites, for the folder field's suggestions. */
export function folderSuggestions(sites: Profile[]): string[] {
  const seen = new Set<string>();
  for (const s of sites) {
    const f = (s.folder ?? "").trim();
    if (f) seen.add(f);
  }
  return [...seen];
}

/** Where the secret store lives, in the words of the platform the page runs on. */
export function keychainName(nav: { userAgent: string } | undefined, platform?: string | null): string {
  if (!nav) return "the system keychain";
  const ua = nav.userAgent;
  if (/Android/i.test(ua)) return "this phone (only this app can read it)";
  if (/Mac/.test(ua) && !/Linux/.test(ua)) return "macOS Keychain";
  if (platform === "linux" || /Linux|X11/.test(ua)) return "the system keyring";
  return "Windows Credential Manager";
}

export function personalSitesAllowed(org: { signed_in?: boolean; user?: { personal_sites?: boolean } | null } | null) {
  return !(org?.signed_in && org.user && org.user.personal_sites === false);
}

export const TEST_HINTS: Record<string, string> = {
  AUTH_HOSTKEY_UNKNOWN: " Use Connect to review and trust the server's host key first.",
  AUTH_PASSWORD_REQUIRED: " Enter the password above.",
  CONNECTION: " Check the host name, port and your network or firewall.",
  AUTH_TLS: " The server's TLS certificate could not be verified.",
  AUTH_FAILED: " Check the user name and password.",
};

export function countText(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

export function importToast(n: number): string {
  return `Imported ${countText(n, "site")}. Passwords are not imported; enter them when you first connect.`;
}

export function exportToast(n: number): string {
  return `Exported ${countText(n, "site")} (without passwords).`;
}
