// Quick connect: the toolbar's host, user, password and port turned into a site of the folder
// "Quick Connect".
import { DEFAULT_PORTS, newSiteDraft, QUICK_CONNECT_FOLDER } from "./siteForm";
import type { Profile, Protocol } from "./types";

export const QUICK_PROTOCOLS: { value: Protocol; label: string }[] = [
  { value: "sftp", label: "SFTP" },
  { value: "ftps", label: "FTPS" },
  { value: "ftps_implicit", label: "FTPS (implicit)" },
  { value: "ftp", label: "FTP" },
  { value: "webdavs", label: "WebDAV" },
];

export interface QuickFields {
  protocol: Protocol;
  host: string;
  username: string;
  password: string;
  port: string;
}

export interface ParsedHost {
  protocol?: Protocol;
  username?: string;
  host: string;
  port?: string;
}

function percentDecode(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

/** Reads "sftp://user@host:2222/path" style host texts; anything else is a plain host. */
export function parseQuickHost(text: string): ParsedHost {
  const host = text.trim();
  const m = /^(sftp|ftps|ftp):\/\/(?:([^/@]*)@)?([^/:]+)(?::(\d+))?/i.exec(host);
  if (!m) return { host };
  const out: ParsedHost = { protocol: m[1].toLowerCase() as Protocol, host: m[3] };
  if (m[2] !== undefined) out.username = percentDecode(m[2].split(":")[0]);
  if (m[4] !== undefined) out.port = m[4];
  return out;
}

/** Keeps the digits of what is typed into the port field. */
export function portDigits(text: string): string {
  return text.replace(/\D/g, "");
}

export type QuickResult = { error: string } | { profile: Profile; password: string };

export function quickConnectProfile(fields: QuickFields): QuickResult {
  const parsed = parseQuickHost(fields.host);
  const protocol = parsed.protocol ?? fields.protocol;
  const username = (parsed.username ?? fields.username).trim();
  const portText = parsed.port ?? fields.port;
  if (parsed.host === "") return { error: "Enter a host to connect to." };
  const port = portText === "" ? DEFAULT_PORTS[protocol] : Number(portText);
  if (!Number.isInteger(port) || port < 1 || port > 65535) return { error: "Port must be between 1 and 65535." };
  if (username === "" && protocol === "sftp") return { error: "Enter a user name for SFTP." };
  const profile: Profile = {
    ...newSiteDraft(),
    name: "",
    folder: QUICK_CONNECT_FOLDER,
    protocol,
    host: parsed.host,
    port,
    username,
    auth: username === "" ? { type: "anonymous" } : { type: "ask" },
  };
  return { profile, password: fields.password };
}

/** The site that quick connect saves: an earlier quick-connect site of the same address is reused. */
export function quickConnectSite(profile: Profile, saved: Profile[]): Profile {
  const same = saved.find(
    (s) =>
      s.folder === QUICK_CONNECT_FOLDER &&
      s.host === profile.host &&
      s.port === profile.port &&
      s.username === profile.username &&
      s.protocol === profile.protocol,
  );
  return {
    ...profile,
    id: same?.id ?? "",
    name: profile.username ? `${profile.username}@${profile.host}` : profile.host,
    folder: QUICK_CONNECT_FOLDER,
    favorite: false,
    auth: profile.auth.type === "anonymous" ? { type: "anonymous" } : { type: "ask" },
  };
}
