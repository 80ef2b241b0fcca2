// The organisation screens' rules, without React: which screen covers the window, what the
// sign-in gate offers, the device-code polling, the texts of messages and notices, and the
// shared-folder list of the remote-access settings.
//
//   const screen = orgScreen(org);                 // "lock", "gate" or null
//   const offer = signInOffer(org.config);          // {tulvex, email, registration, browser, ...}
//   const stop = pollDeviceCode(code, handlers);    // every 2 s until done, expired or stop()
import type { Inbox, OrgMessage, OrgStatus, RemoteAccess, RemoteAccessStatus, SharedFolder } from "./types";

/** The screen in front of the application: the lock screen, the sign-in gate or none. */
export function orgScreen(org: OrgStatus | null): "lock" | "gate" | null {
  if (!org?.server_url) return null;
  if (org.blocked) return "lock";
  return org.signed_in ? null : "gate";
}

/** The lock screen's first line: the reason as a sentence. */
export function blockedText(reason: string): string {
  const text = reason.trim();
  if (!text) return "";
  const sentence = text[0].toUpperCase() + text.slice(1);
  return /[.!?]$/.test(sentence) ? sentence : `${sentence}.`;
}

export interface SignInOffer {
  /** The organisation's name for the title. */
  name: string;
  /** The identity service's sign-in (its client is named in the configuration). */
  tulvex: boolean;
  email: boolean;
  registration: boolean;
  /** The plain browser sign-in: shown when neither of the above is offered... */
  browser: boolean;
  /** ...and usable only when the server has its test login. */
  browserEnabled: boolean;
}

/** What the gate offers, read from the server's configuration (any JSON value). */
export function signInOffer(config: unknown): SignInOffer {
  const c = config !== null && typeof config === "object" && !Array.isArray(config) ? (config as Record<string, unknown>) : {};
  const name = typeof c.name === "string" && c.name.trim() ? c.name : "your organisation";
  const tulvex = c.tulvex_client_id !== undefined && c.tulvex_client_id !== null && c.tulvex_client_id !== "";
  const registration = c.registration === true;
  const email = c.email_login === undefined || c.email_login === null ? registration : c.email_login === true;
  const browser = !tulvex && !email;
  return { name, tulvex, email, registration, browser, browserEnabled: browser && c.test_login === true };
}

export type GateMode = "signIn" | "register";

export function gateTitle(mode: GateMode, codePending: boolean, offer: SignInOffer): string {
  return mode === "register" && !codePending ? "Create your account" : `Sign in to ${offer.name}`;
}

export const THANKS_TAIL =
  ". Your registration is waiting for an admin to approve it and add you to your department. You can sign in here once it is approved.";

export function thanksText(name: string): string {
  return `Thank you, ${name}${THANKS_TAIL}`;
}

export const DEVICE_POLL_MS = 2000;

export interface DevicePollHandlers {
  /** One `org_device_poll` with the code: the status text, or a rejection. */
  poll: (code: string) => Promise<unknown>;
  done: () => void;
  expired: () => void;
  /** Any other status: still waiting. */
  waiting: () => void;
  /** A failed poll; polling goes on. */
  failed: (error: unknown) => void;
}

/**
 * Polls the device code every 2 s until the server answers "done" or "expired", or until the
 * returned function is called. A failed poll never ends it; no answer arrives after the stop.
 */
export function pollDeviceCode(code: string, h: DevicePollHandlers, interval = DEVICE_POLL_MS): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const next = () => {
    if (!stopped) timer = setTimeout(tick, interval);
  };
  const tick = async () => {
    timer = null;
    let status: unknown;
    try {
      status = await h.poll(code);
    } catch (e) {
      if (stopped) return;
      h.failed(e);
      return next();
    }
    if (stopped) return;
    if (status === "done") return h.done();
    if (status === "expired") return h.expired();
    h.waiting();
    next();
  };
  next();
  return () => {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
  };
}

export function pollFailedText(message: string): string {
  return `Cannot reach the server right now; still trying. (${message})`;
}

export const MESSAGE_PREVIEW = 120;

/** The sender as a notice names it: "{name} to everyone" for a message to all. */
export function senderText(m: Pick<OrgMessage, "from_name" | "audience">): string {
  return m.audience === "all" ? `${m.from_name} to everyone` : m.from_name;
}

/** The information toast of a message that arrived. */
export function messageToast(m: Pick<OrgMessage, "from_name" | "audience" | "body">): string {
  const body = String(m.body ?? "");
  const chars = [...body];
  const shown = chars.length > MESSAGE_PREVIEW ? `${chars.slice(0, MESSAGE_PREVIEW).join("")}…` : body;
  return `${senderText(m)}: ${shown}`;
}

/** The inbox with a message added once: a known id changes nothing. */
export function withMessage(inbox: Inbox, m: OrgMessage, unread: boolean): Inbox {
  if (inbox.messages.some((x) => x.id === m.id)) return inbox;
  return { messages: [...inbox.messages, m], unread: inbox.unread + (unread ? 1 : 0) };
}

/** The ids of the messages not yet read. */
export function unreadIds(inbox: Inbox): number[] {
  return inbox.messages.filter((m) => !m.read).map((m) => m.id);
}

/** Whether the signed-in user wrote the message. */
export function isOwnMessage(m: Pick<OrgMessage, "from_user_id">, org: OrgStatus | null): boolean {
  const me = org?.user?.id;
  return me !== undefined && me !== null && m.from_user_id === me;
}

/** The line under a message: its sender, " · to everyone" for a message to all, and its time. */
export function messageMeta(m: OrgMessage, org: OrgStatus | null, time: string): string {
  const who = isOwnMessage(m, org) ? "You" : m.from_name;
  return `${who}${m.audience === "all" ? " · to everyone" : ""} · ${time}`;
}

export function departmentName(org: OrgStatus | null): string {
  const name = org?.department?.name;
  return typeof name === "string" && name ? name : "department";
}

/** The compose field's placeholder. */
export function composePlaceholder(org: OrgStatus | null): string {
  return `Write to the ${departmentName(org)} admins…`;
}

// Remote access.

export const NO_REMOTE_ACCESS: RemoteAccess = { enabled: false, folders: [] };

/** The setting as the form edits it; a missing value counts as off with no folders. */
export function remoteAccessOf(value: RemoteAccess | null | undefined): RemoteAccess {
  return { enabled: value?.enabled ?? false, folders: value?.folders ?? [] };
}

/** Whether the form's remote access is what is saved, compared as JSON. */
export function remoteAccessSaved(work: RemoteAccess | null | undefined, stored: RemoteAccess | null | undefined): boolean {
  const json = (r: RemoteAccess) =>
    JSON.stringify({ enabled: r.enabled, folders: r.folders.map((f) => ({ name: f.name, path: f.path, readOnly: f.readOnly })) });
  return json(remoteAccessOf(work)) === json(remoteAccessOf(stored));
}

/** A shared folder's name as it is typed: the characters "/", "\" and ":" cannot be part of it. */
export function shareName(text: string): string {
  return text.replace(/[/\\:]/g, "");
}

/** The last component of a path (trailing separators removed); the whole path when nothing is left. */
export function lastComponent(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const parts = trimmed.split(/[/\\]/);
  const last = parts[parts.length - 1];
  return last || path;
}

/** The folder added to the list: a path listed already changes nothing; a taken name gets " 2", " 3", …. */
export function addSharedFolder(ra: RemoteAccess, path: string): RemoteAccess {
  if (ra.folders.some((f) => f.path === path)) return ra;
  const base = lastComponent(path);
  const taken = new Set(ra.folders.map((f) => f.name));
  let name = base;
  for (let n = 2; taken.has(name); n++) name = `${base} ${n}`;
  const folder: SharedFolder = { name, path, readOnly: false };
  return { enabled: true, folders: [...ra.folders, folder] };
}

/** A long local path with its middle left out: the first two folders and the last two components. */
export function shortPath(path: string, max = 44): string {
  if (path.length <= max) return path;
  const sep = path.includes("\\") && !path.includes("/") ? "\\" : "/";
  const lead = path.startsWith(sep) ? sep : "";
  const parts = path.split(sep).filter(Boolean);
  const tail = parts.slice(-2).join(sep);
  if (parts.length <= 4) return `…${path.slice(-(max - 1))}`;
  const short = `${lead}${parts.slice(0, 2).join(sep)}${sep}…${sep}${tail}`;
  return short.length <= max ? short : `…${sep}${tail}`;
}

export type StatusTone = "muted" | "warn" | "plain";

/** The status line of the remote-access settings, or null before the first status arrived. */
export function remoteStatusLine(status: RemoteAccessStatus | null, saved: boolean): { text: string; tone: StatusTone } | null {
  if (!saved) return { text: "Save to apply your changes.", tone: "muted" };
  if (!status) return null;
  switch (status.state) {
    case "on": {
      const what = status.folders === 1 ? "this folder" : `these ${status.folders} folders`;
      return { text: `On: your other devices can open ${what} while this computer is on.`, tone: "plain" };
    }
    case "connecting":
      return { text: "Connecting to the server…", tone: "plain" };
    case "problem":
      return { text: `${status.message} Trying again shortly.`, tone: "warn" };
    case "off":
      return { text: status.reason, tone: "muted" };
    default:
      return null;
  }
}
