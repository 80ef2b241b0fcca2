// The application store of a window: settings, sites, tabs, jobs, log, dialogs and toasts, and
// the actions that change them. One instance per page (`uiStore`); tests make their own.
import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { commandClient, errorText, has } from "./commands";
import { onEngine, onLog } from "./events";
import { messageToast, unreadIds, withMessage } from "./org";
import { quickConnectSite } from "./quickConnect";
import type { AuthPrompt, ConflictPolicy, Inbox, ListedProfile, LogEntry, OrgEvent, OrgMessage, OrgStatus, Profile, Settings, TransferJob } from "./types";
import { isCommandError } from "../bridge";

export type TabStatus = "disconnected" | "connecting" | "connected" | "error";

export interface Pane {
  path: string;
  home: string;
  listing: unknown | null;
  loading: boolean;
  error: string | null;
  /** A folder asked for that could not be listed while the pane kept showing its own. */
  missed?: { path: string; error: string } | null;
}

export interface Tab {
  id: string;
  profileId: string | null;
  sessionId: string | null;
  status: TabStatus;
  stage: string;
  title: string;
  error: string | null;
  local: Pane;
  remote: Pane;
  localSource: string | null;
  savedLocal: Pane | null;
}

export interface Toast {
  id: number;
  kind: "info" | "success" | "error";
  text: string;
}

export type DialogSpec =
  | { kind: "confirm"; title: string; message: string; confirmLabel: string; danger?: boolean }
  | { kind: "hostkey"; host: string; algorithm: string; fingerprint: string }
  | { kind: "mismatch"; host: string; algorithm?: string | null; fingerprint?: string | null }
  | { kind: "password"; title: string; message: string; showRemember: boolean }
  | { kind: "prompt"; title: string; label: string; initial: string }
  | { kind: "deleteLocal"; names: string[] };

export interface OpenDialog {
  id: number;
  spec: DialogSpec;
  resolve: (value: unknown) => void;
}

export type { AuthPrompt };

export type Job = TransferJob;

export interface Progress {
  done: number;
  total: number | null;
  speed: number;
}

export interface UiState {
  ready: boolean;
  settings: Settings | null;
  profiles: ListedProfile[];
  tabs: Tab[];
  activeTabId: string;
  jobs: Record<string, Job>;
  progress: Record<string, Progress>;
  logs: LogEntry[];
  dialog: OpenDialog | null;
  toasts: Toast[];
  viewer: unknown | null;
  siteManagerOpen: boolean;
  settingsOpen: boolean;
  aiSettingsOpen: boolean;
  conflictDismissed: Record<string, true>;
  siteClipboard: unknown | null;
  tool: unknown | null;
  org: OrgStatus | null;
  inbox: Inbox;
  authPrompts: AuthPrompt[];

  init(): Promise<void>;
  /** Shows a toast for a few seconds; its id, for taking it away sooner. */
  toast(kind: Toast["kind"], text: string): number;
  dismissToast(id: number): void;
  showDialog<T = unknown>(spec: DialogSpec): Promise<T>;
  closeDialog(value?: unknown): void;
  reloadProfiles(): Promise<void>;
  reloadSettings(): Promise<void>;
  reloadQueue(): Promise<void>;
  newTab(): string;
  closeTab(id: string): Promise<void>;
  setActiveTab(id: string): void;
  connectTab(tabId: string, profileId: string, secret: string | null, remember: boolean): Promise<void>;
  quickConnect(profile: Profile, password: string): Promise<void>;
  disconnectTab(id: string): Promise<void>;
  setLocalSource(tabId: string, otherTabId: string | null): void;
  navigate(tabId: string, side: "local" | "remote", path: string): Promise<void>;
  refresh(tabId: string, side: "local" | "remote"): Promise<void>;
  handleEngine(payload: unknown): void;
  resolveConflict(jobId: string, policy: Exclude<ConflictPolicy, "ask">, applyToAll: boolean): Promise<boolean>;
  dismissConflict(jobId: string): void;
  clearLogs(): Promise<void>;
  addLog(entry: LogEntry): void;
  loadOrg(): Promise<void>;
  loadInbox(): Promise<void>;
  messageArrived(message: OrgMessage): void;
  /** Sends the trimmed text; false (with an error toast) when it failed. */
  sendMessage(text: string): Promise<boolean>;
  markInboxRead(): Promise<void>;
  orgBlocked(reason: string): Promise<void>;
  /** The page's reaction to the event "org". */
  handleOrg(event: OrgEvent): Promise<void>;
  setSiteManagerOpen(open: boolean): void;
  setSettingsOpen(open: boolean): void;
  setAiSettingsOpen(open: boolean): void;
  answerAuthPrompt(answers: string[] | null): void;
}

export const LOG_LIMIT = 5000;

export function freshPane(path = ""): Pane {
  return { path, home: path, listing: null, loading: false, error: null };
}

const FTP_WARNING =
  "Plain FTP sends your password and files across the network without encryption. Anyone on the network path can read them.";

export function createUiStore(): StoreApi<UiState> {
  let tabCounter = 0;
  let toastCounter = 0;
  let dialogCounter = 0;
  let initPromise: Promise<void> | null = null;
  const dialogQueue: OpenDialog[] = [];

  const makeTab = (localPane: Pane): Tab => ({
    id: `tab-${++tabCounter}`,
    profileId: null,
    sessionId: null,
    status: "disconnected",
    stage: "",
    title: "New tab",
    error: null,
    local: localPane,
    remote: freshPane(),
    localSource: null,
    savedLocal: null,
  });

  return createStore<UiState>()((set, get) => {
    const tabOf = (id: string) => get().tabs.find((t) => t.id === id);
    const updateTab = (id: string, patch: Partial<Tab> | ((t: Tab) => Partial<Tab>)) =>
      set((s) => ({
        tabs: s.tabs.map((t) => (t.id === id ? { ...t, ...(typeof patch === "function" ? patch(t) : patch) } : t)),
      }));

    const paneOwner = (tab: Tab, side: "local" | "remote"): { session: string | null; remote: boolean } => {
      if (side === "remote") return { session: tab.sessionId, remote: true };
      if (tab.localSource) {
        const other = tabOf(tab.localSource);
        return { session: other?.sessionId ?? null, remote: true };
      }
      return { session: null, remote: false };
    };

    const state: UiState = {
      ready: false,
      settings: null,
      profiles: [],
      tabs: [],
      activeTabId: "",
      jobs: {},
      progress: {},
      logs: [],
      dialog: null,
      toasts: [],
      viewer: null,
      siteManagerOpen: false,
      settingsOpen: false,
      aiSettingsOpen: false,
      conflictDismissed: {},
      siteClipboard: null,
      tool: null,
      org: null,
      inbox: { messages: [], unread: 0 },
      authPrompts: [],

      init() {
        if (initPromise) return initPromise;
        initPromise = (async () => {
          const c = commandClient;
          const [settings, profiles, home, jobs, logs] = await Promise.all([
            c.getSettings() as Promise<Settings>,
            c.listProfiles() as Promise<ListedProfile[]>,
            has("local_home") ? (c.localHome() as Promise<string>).catch(() => "/") : Promise.resolve("/"),
            has("queue_list") ? (c.queueList() as Promise<Job[]>) : Promise.resolve([] as Job[]),
            has("get_logs") ? (c.getLogs() as Promise<LogEntry[]>) : Promise.resolve([] as LogEntry[]),
          ]);
          const first = makeTab(freshPane(typeof home === "string" ? home : "/"));
          const byId: Record<string, Job> = {};
          for (const j of jobs ?? []) byId[j.id] = j;
          set({
            settings,
            profiles: profiles ?? [],
            tabs: [first],
            activeTabId: first.id,
            jobs: byId,
            logs: (logs ?? []).slice(-LOG_LIMIT),
            ready: true,
          });
          void onEngine((p) => get().handleEngine(p));
          void onLog((entry) => get().addLog(entry));
          if (has("local_list")) void get().navigate(first.id, "local", first.local.path);
        })();
        return initPromise;
      },

      toast(kind, text) {
        const id = ++toastCounter;
        set((s) => ({ toasts: [...s.toasts, { id, kind, text }] }));
        setTimeout(() => get().dismissToast(id), kind === "error" ? 8000 : 4000);
        return id;
      },
      dismissToast(id) {
        set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
      },

      showDialog<T>(spec: DialogSpec) {
        return new Promise<T>((resolve) => {
          const d: OpenDialog = { id: ++dialogCounter, spec, resolve: resolve as (v: unknown) => void };
          dialogQueue.push(d);
          if (!get().dialog) set({ dialog: dialogQueue[0] });
        });
      },
      closeDialog(value) {
        const d = dialogQueue.shift();
        set({ dialog: dialogQueue[0] ?? null });
        d?.resolve(value);
      },

      async reloadProfiles() {
        const profiles = (await commandClient.listProfiles()) as ListedProfile[];
        set({ profiles });
      },
      async reloadSettings() {
        const settings = (await commandClient.getSettings()) as Settings;
        set({ settings });
      },
      async reloadQueue() {
        const jobs = (await commandClient.queueList()) as Job[];
        const byId: Record<string, Job> = {};
        for (const j of jobs) byId[j.id] = j;
        set({ jobs: byId });
      },

      newTab() {
        const active = tabOf(get().activeTabId);
        const pane = active ? { ...(active.localSource ? active.savedLocal ?? active.local : active.local) } : freshPane("/");
        const tab = makeTab(pane);
        set((s) => ({ tabs: [...s.tabs, tab], activeTabId: tab.id }));
        return tab.id;
      },

      async closeTab(id) {
        const tab = tabOf(id);
        if (!tab) return;
        if (tab.sessionId) await commandClient.disconnect(tab.sessionId).catch(() => undefined);
        set((s) => {
          let tabs = s.tabs
            .filter((t) => t.id !== id)
            .map((t) => (t.localSource === id ? { ...t, localSource: null, local: t.savedLocal ?? t.local, savedLocal: null } : t));
          if (tabs.length === 0) tabs = [makeTab({ ...(tab.savedLocal ?? tab.local) })];
          const activeTabId = s.activeTabId === id || !tabs.some((t) => t.id === s.activeTabId) ? tabs[tabs.length - 1].id : s.activeTabId;
          return { tabs, activeTabId };
        });
      },

      setActiveTab(id) {
        if (tabOf(id)) set({ activeTabId: id });
      },

      async connectTab(tabId, profileId, secret, remember) {
        const c = commandClient;
        const profile = get().profiles.find((p) => p.id === profileId);
        const tab = tabOf(tabId);
        if (!profile || !tab) return;
        if (tab.sessionId) await c.disconnect(tab.sessionId).catch(() => undefined);
        if (profile.protocol === "ftp" && !profile.managed) {
          const ok = await get().showDialog<boolean>({
            kind: "confirm",
            title: "Unencrypted connection",
            message: `${FTP_WARNING}\n\nUse SFTP or FTPS if ${profile.host} supports it.`,
            confirmLabel: "Connect anyway",
            danger: true,
          });
          if (!ok) {
            if (tab.sessionId) updateTab(tabId, { sessionId: null, status: "disconnected", remote: freshPane() });
            return;
          }
        }
        updateTab(tabId, {
          profileId,
          sessionId: null,
          status: "connecting",
          stage: profile.managed ? "Connecting…" : `Connecting to ${profile.host}:${profile.port}…`,
          title: profile.name,
          error: null,
          remote: freshPane(),
        });
        const stillOurs = () => {
          const t = tabOf(tabId);
          return !!t && t.status === "connecting" && t.profileId === profileId;
        };
        const keyLogin = profile.auth.type === "key_file" || profile.auth.type === "agent";
        let useSecret = secret;
        let useRemember = remember;
        for (let attempt = 1; attempt <= 4; attempt++) {
          if (!stillOurs()) return;
          let reply: { session_id: string; label: string; home: string };
          try {
            reply = (await c.connect(profileId, useSecret, useRemember)) as typeof reply;
          } catch (e) {
            const code = isCommandError(e) ? e.code : "";
            if (code === "AUTH_HOSTKEY_UNKNOWN" && isCommandError(e) && e.fingerprint && e.algorithm) {
              const trust = await get().showDialog<boolean>({
                kind: "hostkey",
                host: `${profile.host}:${profile.port}`,
                algorithm: e.algorithm,
                fingerprint: e.fingerprint,
              });
              if (!trust) break;
              try {
                await c.trustHostKey(profile.host, profile.port, e.algorithm, e.fingerprint);
              } catch (err) {
                if (stillOurs()) updateTab(tabId, { status: "error", error: errorText(err) });
                return;
              }
              if (stillOurs()) updateTab(tabId, { stage: "Host key trusted. Authenticating…" });
              continue;
            }
            if (code === "AUTH_HOSTKEY_MISMATCH") {
              await get().showDialog({
                kind: "mismatch",
                host: profile.host,
                algorithm: isCommandError(e) ? e.algorithm : null,
                fingerprint: isCommandError(e) ? e.fingerprint : null,
              });
              updateTab(tabId, { status: "error", error: "Host key changed. Connection refused for your safety." });
              return;
            }
            const askAgain = code === "AUTH_FAILED" && attempt <= 3 && !keyLogin;
            if ((code === "AUTH_PASSWORD_REQUIRED" && attempt <= 3) || askAgain) {
              const who = `${profile.username}@${profile.host}`;
              const answer = await get().showDialog<{ secret: string; remember: boolean } | null>({
                kind: "password",
                title: askAgain ? "Login failed" : `Password for ${profile.name}`,
                message: askAgain
                  ? `The server rejected the credentials for ${who}. Enter the password again.`
                  : `Enter the password for ${who}.`,
                showRemember: profile.auth.type === "password",
              });
              if (!answer) break;
              useSecret = answer.secret;
              useRemember = answer.remember;
              if (stillOurs()) updateTab(tabId, { stage: "Authenticating…" });
              continue;
            }
            if (stillOurs()) updateTab(tabId, { status: "error", error: errorText(e) });
            return;
          }
          if (!stillOurs()) {
            await c.disconnect(reply.session_id).catch(() => undefined);
            return;
          }
          updateTab(tabId, {
            sessionId: reply.session_id,
            status: "connected",
            stage: profile.managed ? profile.name : reply.label,
            remote: freshPane(reply.home),
          });
          if (profile.local_path && has("local_list")) void get().navigate(tabId, "local", profile.local_path);
          if (has("remote_list")) void get().navigate(tabId, "remote", reply.home);
          return;
        }
        if (stillOurs()) updateTab(tabId, { status: "disconnected", error: null, stage: "" });
        await get().reloadProfiles().catch(() => undefined);
      },

      async quickConnect(profile, password) {
        try {
          const site = quickConnectSite(profile, get().profiles);
          const saved = (await commandClient.saveProfile(site, null, false)) as Profile;
          await get().reloadProfiles();
          await get().connectTab(get().activeTabId, saved.id, password || null, false);
        } catch (e) {
          get().toast("error", errorText(e));
        }
      },

      async disconnectTab(id) {
        const tab = tabOf(id);
        if (!tab) return;
        if (tab.sessionId) await commandClient.disconnect(tab.sessionId).catch(() => undefined);
        set((s) => ({
          tabs: s.tabs.map((t) => {
            if (t.id === id) return { ...t, sessionId: null, status: "disconnected", stage: "", error: null, remote: freshPane() };
            if (t.localSource === id) return { ...t, localSource: null, local: t.savedLocal ?? t.local, savedLocal: null };
            return t;
          }),
        }));
      },

      setLocalSource(tabId, otherTabId) {
        const tab = tabOf(tabId);
        if (!tab) return;
        if (otherTabId === null) {
          if (tab.localSource) updateTab(tabId, { localSource: null, local: tab.savedLocal ?? tab.local, savedLocal: null });
          return;
        }
        const other = tabOf(otherTabId);
        if (!other || other.status !== "connected" || other.id === tabId) return;
        updateTab(tabId, {
          localSource: other.id,
          savedLocal: tab.localSource ? tab.savedLocal : tab.local,
          local: { ...other.remote, listing: other.remote.listing, loading: false },
        });
      },

      async navigate(tabId, side, path) {
        const tab = tabOf(tabId);
        if (!tab) return;
        const owner = paneOwner(tab, side);
        if (owner.remote && !owner.session) return;
        updateTab(tabId, (t) => ({ [side]: { ...t[side], loading: true } }));
        try {
          const listing = (owner.remote
            ? await commandClient.remoteList(owner.session, path)
            : await commandClient.localList(path)) as { path?: string } | null;
          updateTab(tabId, (t) => ({
            [side]: { ...t[side], path: listing?.path ?? path, listing, loading: false, error: null, missed: null },
          }));
        } catch (e) {
          // Another folder that cannot be listed leaves the one shown as it is (its list, path
          // and count) and is told beside the path; the shown folder's own failure replaces it.
          updateTab(tabId, (t) => {
            const keep = t[side].listing !== null && !t[side].error && path !== t[side].path;
            return {
              [side]: keep
                ? { ...t[side], loading: false, missed: { path, error: errorText(e) } }
                : { ...t[side], loading: false, error: errorText(e), missed: null },
            };
          });
          if (isCommandError(e) && e.code === "CONNECTION") {
            const ownerTab = side === "remote" ? tab : tab.localSource ? tabOf(tab.localSource) : undefined;
            if (ownerTab) updateTab(ownerTab.id, { status: "error", error: `Connection lost: ${e.message}` });
          }
        }
      },

      async refresh(tabId, side) {
        const tab = tabOf(tabId);
        if (tab) await get().navigate(tabId, side, tab[side].path);
      },

      handleEngine(payload) {
        const p = payload as { type?: string; [k: string]: unknown };
        switch (p?.type) {
          case "progress": {
            const id = String(p.job_id ?? p.id ?? "");
            set((s) => ({
              progress: {
                ...s.progress,
                [id]: { done: Number(p.bytes_done ?? 0), total: (p.bytes_total as number | null) ?? null, speed: Number(p.speed_bps ?? 0) },
              },
            }));
            break;
          }
          case "job_updated": {
            const job = p.job as Job;
            if (!job) break;
            const before = get().jobs[job.id];
            set((s) => {
              const progress = { ...s.progress };
              if (job.state !== "active" && job.state !== "verifying") delete progress[job.id];
              return { jobs: { ...s.jobs, [job.id]: job }, progress };
            });
            if (job.state === "completed" && before?.state !== "completed" && !job.parent_id) {
              for (const t of get().tabs) {
                if (job.direction === "copy" && t.status === "connected" && t.profileId === job.dest_profile_id) void get().refresh(t.id, "remote");
                if (job.direction === "upload" && t.status === "connected" && t.profileId === job.profile_id) void get().refresh(t.id, "remote");
                if (job.direction === "download" && t.profileId === job.profile_id) void get().refresh(t.id, "local");
              }
            }
            break;
          }
          case "jobs_added": {
            // A batch lists the jobs in the order they were queued, the order the engine takes
            // them in. The scheduler may start a folder's files before they are announced, so
            // their own events can come first, in the order their workers ran: each job takes its
            // place in the batch, keeping the newer of the two records.
            const jobs = (p.jobs as Job[]) ?? [];
            set((s) => {
              const added = new Set(jobs.map((j) => j.id));
              const next: Record<string, Job> = {};
              for (const [id, j] of Object.entries(s.jobs)) if (!added.has(id)) next[id] = j;
              for (const j of jobs) {
                const known = s.jobs[j.id];
                next[j.id] = known && Number(known.version ?? 0) > Number(j.version ?? 0) ? known : j;
              }
              return { jobs: next };
            });
            break;
          }
          case "job_removed": {
            const id = String(p.id ?? p.job_id ?? "");
            set((s) => {
              const next: Record<string, Job> = {};
              for (const [k, j] of Object.entries(s.jobs)) if (k !== id && j.parent_id !== id) next[k] = j;
              return { jobs: next };
            });
            break;
          }
          case "queue_changed":
            void get().reloadQueue().catch(() => undefined);
            break;
        }
      },

      async resolveConflict(jobId, policy, applyToAll) {
        try {
          await commandClient.queueResolveConflict(jobId, policy, applyToAll);
          return true;
        } catch (e) {
          get().toast("error", errorText(e));
          return false;
        }
      },
      dismissConflict(jobId) {
        set((s) => ({ conflictDismissed: { ...s.conflictDismissed, [jobId]: true } }));
      },

      async clearLogs() {
        try {
          await commandClient.clearLogs();
          set({ logs: [] });
        } catch (e) {
          get().toast("error", errorText(e));
        }
      },

      addLog(entry) {
        set((s) => ({ logs: s.logs.length >= LOG_LIMIT ? [...s.logs.slice(-(LOG_LIMIT - 1)), entry] : [...s.logs, entry] }));
      },

      async loadOrg() {
        if (!has("org_status")) return;
        try {
          set({ org: (await commandClient.orgStatus()) as OrgStatus });
        } catch (e) {
          get().toast("error", errorText(e));
        }
      },

      async loadInbox() {
        if (!get().org?.signed_in || !has("org_messages")) return;
        try {
          const answer = (await commandClient.orgMessages()) as Partial<Inbox> | null;
          const messages = Array.isArray(answer?.messages) ? answer.messages : [];
          set({ inbox: { messages, unread: typeof answer?.unread === "number" ? answer.unread : unreadIds({ messages, unread: 0 }).length } });
        } catch {
          // The inbox stays as it was.
        }
      },

      messageArrived(message) {
        set((s) => ({ inbox: withMessage(s.inbox, message, true) }));
        get().toast("info", messageToast(message));
      },

      async sendMessage(text) {
        const body = text.trim();
        if (!body) return false;
        try {
          const sent = (await commandClient.orgSendMessage(body)) as OrgMessage;
          if (sent && typeof sent === "object") set((s) => ({ inbox: withMessage(s.inbox, sent, false) }));
          return true;
        } catch (e) {
          get().toast("error", errorText(e));
          return false;
        }
      },

      async markInboxRead() {
        const inbox = get().inbox;
        if (inbox.unread <= 0) return;
        const ids = unreadIds(inbox);
        if (ids.length > 0) await commandClient.orgMarkRead(ids).catch(() => undefined);
        set((s) => ({ inbox: { messages: s.inbox.messages.map((m) => (m.read ? m : { ...m, read: true })), unread: 0 } }));
      },

      async orgBlocked(reason) {
        const isOrg = (t: Tab) => !!t.profileId?.startsWith("org:");
        set((s) => {
          const gone = new Set(s.tabs.filter(isOrg).map((t) => t.id));
          return {
            tabs: s.tabs.map((t) => {
              if (gone.has(t.id)) return { ...t, sessionId: null, status: "disconnected", stage: "", error: reason, remote: freshPane() };
              if (t.localSource && gone.has(t.localSource)) return { ...t, localSource: null, local: t.savedLocal ?? t.local, savedLocal: null };
              return t;
            }),
          };
        });
        await get().loadOrg();
        await get().reloadProfiles().catch(() => undefined);
        if (has("queue_list")) await get().reloadQueue().catch(() => undefined);
      },

      async handleOrg(event) {
        switch (event?.type) {
          case "blocked":
            return get().orgBlocked(String(event.reason ?? ""));
          case "message": {
            const m = event.message as OrgMessage | null;
            if (m && typeof m === "object" && "id" in m) get().messageArrived(m);
            return;
          }
          default:
            await get().loadOrg();
            await get().reloadProfiles().catch(() => undefined);
            await get().loadInbox();
            if (event?.type === "sites") get().toast("info", "Your department sites were updated.");
        }
      },

      setSiteManagerOpen(open) {
        set({ siteManagerOpen: open });
      },
      setSettingsOpen(open) {
        set({ settingsOpen: open });
      },
      setAiSettingsOpen(open) {
        set({ aiSettingsOpen: open });
      },

      answerAuthPrompt(answers) {
        const [first, ...rest] = get().authPrompts;
        if (!first) return;
        set({ authPrompts: rest });
        void commandClient.authPromptAnswer(first.id, answers).catch(() => undefined);
      },
    };
    return state;
  });
}

export const uiStore = createUiStore();

export function useUi<T>(selector: (s: UiState) => T): T {
  return useStore(uiStore, selector);
}
