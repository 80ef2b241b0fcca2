// The AI assistant's conversation loop: the history sent whole with every `ai_chat`, the items
// the panel shows, the six tools the model may call and the approvals of what they propose.
// Reading tools run by themselves, but only inside the folders open in the panes and never in
// places that hold secrets; proposals wait for Approve or Decline. One store per page
// (`assistantStore`); tests make their own with `createAssistant`.
import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { commandClient, errorText } from "./commands";
import { baseName, sizeText, type Entry, type Listing } from "./files";
import { lineDiff, type DiffLine } from "./proposalDiff";
import type { Tab, UiState } from "./store";
import type { AiConnection, TransferJob } from "./types";

// ---- Records of the exchange (the program's ChatMsg, Block, ToolDef, ChatReply) ----

export type Block =
  | { type: "text"; text: string }
  | { type: "tool_call"; id: string; name: string; input: unknown }
  | { type: "tool_result"; id: string; content: string; is_error: boolean };

export interface ChatMsg {
  role: string;
  blocks: Block[];
  raw?: unknown;
}

export interface ToolDef {
  name: string;
  description: string;
  parameters: unknown;
}

export interface ChatReply {
  blocks: Block[];
  raw: unknown;
  stop: "end" | "tool" | "max_tokens" | "refusal";
  model: string;
}

const side = { type: "string", enum: ["local", "remote"] };

export const TOOLS: ToolDef[] = [
  {
    name: "list_folder",
    description:
      "List a folder on this computer (side 'local') or on the connected server (side 'remote'). Returns name, type, size, modified time and permissions for up to 300 entries.",
    parameters: { type: "object", properties: { side, path: { type: "string", description: "Absolute path of the folder" } }, required: ["side", "path"] },
  },
  {
    name: "read_text_file",
    description:
      "Read a text file (config, log, script, HTML...) from this computer or the connected server. Files over 5 MB or binary files can't be read.",
    parameters: { type: "object", properties: { side, path: { type: "string", description: "Absolute path of the file" } }, required: ["side", "path"] },
  },
  {
    name: "get_transfer_queue",
    description: "Get the transfer queue: each job's direction, paths, state, progress and last error.",
    parameters: { type: "object", properties: {} },
  },
  {
    name: "get_recent_log",
    description: "Get the most recent lines of the app's message log (connection and transfer messages; secrets are redacted).",
    parameters: {
      type: "object",
      properties: { lines: { type: "integer", minimum: 1, maximum: 300, description: "How many lines, newest last (default 100)" } },
    },
  },
  {
    name: "queue_transfers",
    description:
      "Propose uploading or downloading files or folders on the connected server. The user must approve before anything is queued. Folders transfer recursively.",
    parameters: {
      type: "object",
      properties: {
        direction: { type: "string", enum: ["upload", "download"] },
        paths: { type: "array", items: { type: "string" }, description: "Absolute source paths: local paths for upload, server paths for download" },
        target_dir: { type: "string", description: "Absolute destination folder: on the server for upload, on this computer for download" },
      },
      required: ["direction", "paths", "target_dir"],
    },
  },
  {
    name: "write_text_file",
    description:
      "Propose creating or replacing a text file on this computer or the connected server with new content. The user sees the change and must approve it. Use read_text_file first when changing an existing file, and send the complete new content.",
    parameters: {
      type: "object",
      properties: {
        side,
        path: { type: "string", description: "Absolute path of the file" },
        content: { type: "string", description: "The full new file content" },
        summary: { type: "string", description: "One sentence describing the change, shown to the user" },
      },
      required: ["side", "path", "content", "summary"],
    },
  },
];

// ---- Display items ----

export type ProposalStatus = "pending" | "approved" | "declined" | "failed";

export interface Proposal {
  title: string;
  details: string[];
  diff: DiffLine[] | null;
  status: ProposalStatus;
  result: string;
}

export type Item =
  | { n: number; kind: "user" | "assistant" | "notice"; text: string }
  | { n: number; kind: "activity"; text: string; error: boolean }
  | { n: number; kind: "proposal"; proposal: Proposal };

/** One choice of the panel's connection list. */
export interface Choice {
  id: string;
  name: string;
  model: string;
}

export interface AssistantState {
  history: ChatMsg[];
  items: Item[];
  busy: boolean;
  stopRequested: boolean;
  send(text: string): Promise<void>;
  decide(n: number, approve: boolean): void;
  stop(): void;
  reset(): void;
}

/** What the loop reads of the page: the UI store, and facts of this computer for the read guard. */
export interface AssistantDeps {
  ui: StoreApi<UiState>;
  /** The home folder and the program's data folder (loaded once, when first needed). */
  places?: () => Promise<Places>;
  platform?: () => string;
}

export interface Places {
  home: string | null;
  dataDir: string | null;
}

// ---- Connection choice (shared with the connection screen) ----

export function connectionChoices(ui: Pick<UiState, "settings" | "org">): { choices: Choice[]; managed: boolean } {
  if (ui.org?.signed_in) {
    const list = Array.isArray(ui.org.ai) ? (ui.org.ai as unknown[]) : [];
    const choices: Choice[] = [];
    for (const e of list) {
      const o = e as { id?: unknown; name?: unknown; model?: unknown } | null;
      if (!o || typeof o !== "object" || typeof o.id !== "string") continue;
      choices.push({ id: `org-ai:${o.id}`, name: typeof o.name === "string" ? o.name : "", model: typeof o.model === "string" ? o.model : "" });
    }
    return { choices, managed: true };
  }
  const own = (ui.settings?.aiConnections ?? []).map((c: AiConnection) => ({ id: c.id, name: c.name, model: c.model }));
  return { choices: own, managed: false };
}

export function activeChoice(ui: Pick<UiState, "settings" | "org">): Choice | null {
  const { choices } = connectionChoices(ui);
  return choices.find((c) => c.id === ui.settings?.aiActive) ?? choices[0] ?? null;
}

// ---- The system text ----

export function systemText(ui: UiState, platform: string): string {
  const tab = ui.tabs.find((t) => t.id === ui.activeTabId);
  const profile = tab?.profileId ? ui.profiles.find((p) => p.id === tab.profileId) : undefined;
  let state = "Current state: ";
  if (tab && tab.status === "connected" && profile) {
    state += `Connected to "${profile.name}" (${profile.protocol.toUpperCase()} ${profile.username}@${profile.host}:${profile.port}). Server folder open: ${tab.remote.path || "/"}.`;
  } else {
    state += "No server is connected in the current tab.";
  }
  state += ` Local folder open: ${tab?.local.path || "(none)"}. Operating system: ${platform || "unknown"}.`;
  return [
    "You are the assistant inside JYR Transfer, a desktop file transfer client (SFTP, FTPS, FTP) with a local pane, a server pane, a transfer queue and a message log.",
    "Help the user understand and manage their files and transfers. Use the tools to look things up rather than guessing. Reading is automatic; queue_transfers and write_text_file only propose a change, which the user approves or declines in the panel, so explain briefly what you are proposing.",
    "When a transfer failed, check the queue and the log before answering. Keep answers short and concrete; use plain text with short lists, and give exact paths.",
    state,
  ].join("\n\n");
}

// ---- The read guard ----

/** A path with "." and ".." resolved and repeated or trailing "/" dropped; null when it is not absolute. */
export function normalPath(path: string): string | null {
  if (!path.startsWith("/")) return null;
  const parts: string[] = [];
  for (const c of path.split("/")) {
    if (c === "" || c === ".") continue;
    if (c === "..") parts.pop();
    else parts.push(c);
  }
  return "/" + parts.join("/");
}

function inside(path: string, folder: string): boolean {
  return path === folder || folder === "/" || path.startsWith(folder + "/");
}

const SECRET_NAMES = new Set([".ssh", ".gnupg"]);

/** The folders the panes show on each side, as the reading tools may use them. */
export function openFolders(ui: UiState): { local: string[]; remote: string[] } {
  const local: string[] = [];
  for (const t of ui.tabs) {
    if (t.localSource) continue;
    const p = normalPath(t.local.path);
    if (p) local.push(p);
  }
  const tab = ui.tabs.find((t) => t.id === ui.activeTabId);
  const remote: string[] = [];
  const r = tab && tab.status === "connected" ? normalPath(tab.remote.path || "/") : null;
  if (r) remote.push(r);
  return { local, remote };
}

/** The local folders that hold secrets: ~/.ssh, ~/.gnupg, the keyrings and the program's data. */
export function secretFolders(places: Places): string[] {
  const out: string[] = [];
  const home = places.home ? normalPath(places.home) : null;
  if (home) out.push(`${home === "/" ? "" : home}/.ssh`, `${home === "/" ? "" : home}/.gnupg`, `${home === "/" ? "" : home}/.local/share/keyrings`);
  const data = places.dataDir ? normalPath(places.dataDir) : null;
  if (data) {
    out.push(data);
    const parent = data.slice(0, data.lastIndexOf("/")) || "/";
    out.push(`${parent === "/" ? "" : parent}/keyrings`);
  }
  return out;
}

export const NOT_OPEN = "That place is not open in a file pane, so the assistant may not read it. Ask the user to open the folder first.";
export const SECRET_PLACE = "That place holds keys or passwords (SSH, GnuPG, the keychain or this program's data), so the assistant does not read it.";

/** Null when an automatic read of `path` may go ahead, else the refusal. */
export function readRefusal(path: string, where: "local" | "remote", ui: UiState, places: Places): string | null {
  const p = normalPath(path);
  if (!p) return NOT_OPEN;
  if (p.split("/").some((c) => SECRET_NAMES.has(c))) return SECRET_PLACE;
  if (where === "local" && secretFolders(places).some((s) => inside(p, s))) return SECRET_PLACE;
  const folders = openFolders(ui)[where];
  return folders.some((f) => inside(p, f)) ? null : NOT_OPEN;
}

// ---- Tool results ----

const pad = (n: number) => String(n).padStart(2, "0");

export function utcMinute(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "";
  const d = new Date(seconds * 1000);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}`;
}

export function listingText(listing: Listing): string {
  const lines = [listing.path, ["type", "name", "size", "modified", "permissions"].join("\t")];
  for (const e of listing.entries.slice(0, 300)) {
    lines.push([e.kind, e.name, e.kind === "file" ? sizeText(e.size) : "", utcMinute(e.modified), e.permissions ?? ""].join("\t"));
  }
  if (listing.entries.length > 300) lines.push(`(${listing.entries.length - 300} more not shown)`);
  return lines.join("\n");
}

export function truncatedContent(content: string): string {
  if (content.length <= 100_000) return content;
  return `${content.slice(0, 100_000)}\n[truncated: file has ${content.length} characters]`;
}

export function queueText(jobs: TransferJob[]): { text: string; count: number } {
  const shown = jobs.filter((j) => !(j.parent_id && j.state === "completed")).slice(-150);
  if (shown.length === 0) return { text: "The queue is empty.", count: 0 };
  const lines = shown.map((j) => {
    const paths = j.direction === "upload" ? `${j.local_path} -> ${j.remote_path}` : `${j.remote_path} -> ${j.local_path}`;
    const total = j.bytes_total as number | null | undefined;
    const done = sizeText(Number(j.bytes_done ?? 0));
    const progress = total === null || total === undefined ? done : `${done} of ${sizeText(total)}`;
    return [j.direction, j.state, paths, progress, j.error ? `error: ${j.error}` : ""].join(" | ");
  });
  return { text: lines.join("\n"), count: shown.length };
}

export function logLineCount(value: unknown): number {
  const n = typeof value === "number" ? Math.floor(value) : Number.NaN;
  if (!Number.isFinite(n) || n === 0) return 100;
  return Math.min(300, Math.max(1, n));
}

export function logText(logs: UiState["logs"], n: number): string {
  const lines = logs.slice(-n).map((e) => `${new Date(typeof e.ts === "number" ? e.ts : Date.parse(String(e.ts))).toISOString()} ${e.level} ${e.message}`);
  return lines.length ? lines.join("\n") : "The log is empty.";
}

// ---- The loop ----

class ToolError extends Error {}

const MAX_TURNS = 12;

interface Outcome {
  content: string;
  is_error: boolean;
}

export function createAssistant(deps: AssistantDeps): StoreApi<AssistantState> {
  let counter = 0;
  let generation = 0;
  let placesPromise: Promise<Places> | null = null;
  const pending = new Map<number, (approve: boolean) => void>();
  const ui = () => deps.ui.getState();
  const places = () => {
    placesPromise ??= (deps.places ?? defaultPlaces)().catch(() => ({ home: null, dataDir: null }));
    return placesPromise;
  };

  return createStore<AssistantState>()((set, get) => {
    const add = (item: Omit<Item, "n"> & Record<string, unknown>) => {
      const n = ++counter;
      set((s) => ({ items: [...s.items, { ...item, n } as Item] }));
      return n;
    };
    const notice = (text: string) => add({ kind: "notice", text });
    const activity = (text: string, error = false) => add({ kind: "activity", text, error });
    const updateProposal = (n: number, patch: Partial<Proposal>) =>
      set((s) => ({
        items: s.items.map((it) => (it.n === n && it.kind === "proposal" ? { ...it, proposal: { ...it.proposal, ...patch } } : it)),
      }));

    const activeTab = (): Tab | undefined => ui().tabs.find((t) => t.id === ui().activeTabId);
    const connectedTab = (): Tab => {
      const t = activeTab();
      if (!t || t.status !== "connected" || !t.sessionId || !t.profileId) {
        throw new ToolError("No server is connected in the current tab. Ask the user to connect first.");
      }
      return t;
    };
    const text = (input: Record<string, unknown>, name: string): string => {
      const v = input[name];
      if (typeof v !== "string" || v === "") throw new ToolError(`missing "${name}"`);
      return v;
    };
    const sideOf = (input: Record<string, unknown>): "local" | "remote" => {
      if (input.side !== "local" && input.side !== "remote") throw new ToolError('"side" must be "local" or "remote"');
      return input.side;
    };

    // Links on the way from an open folder to a local path could lead out of it; they are not followed.
    const checkLocalLinks = async (path: string) => {
      const p = normalPath(path)!;
      const base = openFolders(ui()).local.filter((f) => inside(p, f)).sort((a, b) => a.length - b.length)[0] ?? "/";
      const steps: string[] = [];
      let at = base === "/" ? "" : base;
      for (const c of p.slice(at.length).split("/").filter(Boolean)) {
        at += `/${c}`;
        steps.push(at);
      }
      if (steps.length === 0) return;
      const entries = ((await commandClient.localStat(steps)) as Entry[] | null) ?? [];
      if (entries.some((e) => e.kind === "symlink")) throw new ToolError("That path goes through a link; the assistant does not follow links out of the open folders.");
    };

    const guardRead = async (where: "local" | "remote", path: string) => {
      const refusal = readRefusal(path, where, ui(), await places());
      if (refusal) throw new ToolError(refusal);
      if (where === "local") await checkLocalLinks(path);
    };

    const propose = (proposal: Omit<Proposal, "status" | "result">, action: () => Promise<string>, isCurrent: () => boolean): Promise<Outcome> => {
      const n = add({ kind: "proposal", proposal: { ...proposal, status: "pending", result: "" } });
      return new Promise<Outcome>((resolve) => {
        pending.set(n, (approve) => {
          pending.delete(n);
          if (!approve) {
            if (isCurrent()) updateProposal(n, { status: "declined" });
            resolve({ content: "The user declined this change.", is_error: true });
            return;
          }
          action().then(
            (result) => {
              if (isCurrent()) updateProposal(n, { status: "approved", result });
              resolve({ content: result, is_error: false });
            },
            (e) => {
              const message = errorText(e);
              if (isCurrent()) updateProposal(n, { status: "failed", result: message });
              resolve({ content: `Failed: ${message}`, is_error: true });
            },
          );
        });
      });
    };

    const runTool = async (name: string, input: Record<string, unknown>, isCurrent: () => boolean): Promise<Outcome> => {
      const c = commandClient;
      switch (name) {
        case "list_folder": {
          const where = sideOf(input);
          const path = text(input, "path");
          const tab = where === "remote" ? connectedTab() : undefined;
          await guardRead(where, path);
          const listing = (tab ? await c.remoteList(tab.sessionId, path) : await c.localList(path)) as Listing;
          activity(`Listed ${listing.path} (${listing.entries.length} items)`);
          return { content: listingText(listing), is_error: false };
        }
        case "read_text_file": {
          const where = sideOf(input);
          const path = text(input, "path");
          const tab = where === "remote" ? connectedTab() : undefined;
          await guardRead(where, path);
          const file = (tab ? await c.remoteReadText(tab.sessionId, path) : await c.localReadText(path)) as { path: string; content: string; size: number };
          activity(`Read ${file.path ?? path} (${sizeText(file.size)})`);
          return { content: truncatedContent(file.content), is_error: false };
        }
        case "get_transfer_queue": {
          const q = queueText(Object.values(ui().jobs));
          activity(`Checked the transfer queue (${q.count} jobs)`);
          return { content: q.text, is_error: false };
        }
        case "get_recent_log": {
          const n = logLineCount(input.lines);
          activity(`Read the last ${n} log lines`);
          return { content: logText(ui().logs, n), is_error: false };
        }
        case "queue_transfers":
          return proposeTransfers(input, isCurrent);
        case "write_text_file":
          return proposeWrite(input, isCurrent);
        default:
          throw new ToolError(`Unknown tool ${name}`);
      }
    };

    const proposeTransfers = async (input: Record<string, unknown>, isCurrent: () => boolean): Promise<Outcome> => {
      const tab = connectedTab();
      const direction = input.direction;
      if (direction !== "upload" && direction !== "download") throw new ToolError('"direction" must be "upload" or "download"');
      const paths = (Array.isArray(input.paths) ? input.paths : []).filter((p): p is string => typeof p === "string" && p !== "");
      if (paths.length === 0) throw new ToolError('"paths" must list at least one path');
      const target = text(input, "target_dir");
      const remoteSource = direction === "download";
      const sep = (p: string) => (!remoteSource && p.includes("\\") && !p.includes("/") ? "\\" : "/");
      const parentOf = (p: string) => {
        const s = sep(p);
        const trimmed = p.length > 1 && p.endsWith(s) ? p.slice(0, -1) : p;
        const at = trimmed.lastIndexOf(s);
        return at > 0 ? trimmed.slice(0, at) : s;
      };
      const byParent = new Map<string, string[]>();
      for (const p of paths) byParent.set(parentOf(p), [...(byParent.get(parentOf(p)) ?? []), p]);
      const items: { profile_id: string; direction: string; local_path: string; remote_path: string; is_dir: boolean; size: number | null }[] = [];
      const skipped: string[] = [];
      const details: string[] = [];
      for (const [parent, group] of byParent) {
        let entries: Entry[] = [];
        try {
          const listing = (remoteSource ? await commandClient.remoteList(tab.sessionId, parent) : await commandClient.localList(parent)) as Listing;
          entries = listing.entries;
        } catch {
          entries = [];
        }
        for (const p of group) {
          const name = baseName(p);
          const e = entries.find((x) => x.name === name);
          if (!e || e.kind === "symlink" || e.kind === "other") {
            skipped.push(p);
            continue;
          }
          const other = target.endsWith("/") || target.endsWith("\\") ? `${target}${name}` : `${target}/${name}`;
          items.push({
            profile_id: tab.profileId!,
            direction,
            local_path: remoteSource ? other : e.path,
            remote_path: remoteSource ? e.path : other,
            is_dir: e.kind === "dir",
            size: e.kind === "file" ? e.size : null,
          });
          details.push(`${e.kind === "dir" ? "Folder" : "File"} ${e.path}`);
        }
      }
      if (items.length === 0) throw new ToolError(`None of these paths exist (or they are links): ${skipped.join(", ")}`);
      for (const p of skipped) details.push(`Skipped (not found or a link): ${p}`);
      const count = `${items.length} ${items.length === 1 ? "item" : "items"}`;
      const title = direction === "upload" ? `Upload ${count} to ${tab.title}:${target}` : `Download ${count} to ${target}`;
      return propose(
        { title, details, diff: null },
        async () => {
          await commandClient.queueAdd(items);
          return `Queued ${items.length} transfer(s). They run in the background; use get_transfer_queue to check progress.`;
        },
        isCurrent,
      );
    };

    const proposeWrite = async (input: Record<string, unknown>, isCurrent: () => boolean): Promise<Outcome> => {
      const where = sideOf(input);
      const path = text(input, "path");
      if (typeof input.content !== "string") throw new ToolError('missing "content"');
      const content = input.content;
      const summary = typeof input.summary === "string" && input.summary !== "" ? input.summary : null;
      const tab = where === "remote" ? connectedTab() : activeTab();
      type Current = { content: string; modified: number | null; size: number };
      let current: Current | null = null;
      try {
        current = (await (where === "remote" ? commandClient.remoteReadText(tab!.sessionId, path) : commandClient.localReadText(path))) as Current;
      } catch {
        current = null;
      }
      const seen: Current | null = current;
      const place = where === "remote" ? tab?.title || "server" : "this computer";
      const title = `${seen ? "Edit" : "Create"} ${baseName(path)} on ${place}`;
      const tabId = tab?.id ?? ui().activeTabId;
      return propose(
        { title, details: summary ? [path, summary] : [path], diff: lineDiff(seen ? seen.content : null, content) },
        async () => {
          const modified = seen ? seen.modified : null;
          const size = seen ? seen.size : null;
          const reply = (where === "remote"
            ? await commandClient.remoteWriteText(tab!.sessionId, path, content, modified, size)
            : await commandClient.localWriteText(path, content, modified, size)) as { size?: number } | null;
          void ui().refresh(tabId, where);
          return `Saved ${path} (${reply?.size ?? new TextEncoder().encode(content).length} bytes).`;
        },
        isCurrent,
      );
    };

    return {
      history: [],
      items: [],
      busy: false,
      stopRequested: false,

      async send(question) {
        const choice = activeChoice(ui());
        if (!choice) {
          notice(ui().org?.signed_in ? "Your organisation has not set up an AI assistant yet." : "Add an AI connection first: Settings > AI connections.");
          return;
        }
        if (get().busy || question.trim() === "") return;
        const mine = generation;
        const isCurrent = () => generation === mine;
        add({ kind: "user", text: question });
        const before = get().history;
        let history: ChatMsg[] = [...before, { role: "user", blocks: [{ type: "text", text: question }] }];
        set({ history, busy: true, stopRequested: false });
        const keep = (h: ChatMsg[]) => {
          history = h;
          if (isCurrent()) set({ history: h });
        };
        try {
          for (let turn = 1; turn <= MAX_TURNS; turn++) {
            const reply = (await commandClient.aiChat(choice.id, systemText(ui(), (deps.platform ?? defaultPlatform)()), history, TOOLS)) as ChatReply;
            if (!isCurrent()) return;
            if (reply.stop === "refusal") {
              keep(before);
              const first = reply.blocks.find((b) => b.type === "text") as { text: string } | undefined;
              notice(`The AI declined this request${first ? `: ${first.text}` : "."}`);
              return;
            }
            const turnMsg: ChatMsg = { role: "assistant", blocks: reply.blocks };
            if (reply.raw !== null && reply.raw !== undefined) turnMsg.raw = reply.raw;
            keep([...history, turnMsg]);
            for (const b of reply.blocks) if (b.type === "text" && b.text.trim() !== "") add({ kind: "assistant", text: b.text });
            if (reply.stop === "max_tokens") notice("The answer was cut off because it hit the length limit.");
            const calls = reply.blocks.filter((b): b is Extract<Block, { type: "tool_call" }> => b.type === "tool_call");
            if (calls.length === 0) return;
            const results: Block[] = [];
            for (const call of calls) {
              let outcome: Outcome;
              if (get().stopRequested) {
                outcome = { content: "Stopped by the user.", is_error: true };
              } else {
                try {
                  const input = call.input && typeof call.input === "object" && !Array.isArray(call.input) ? (call.input as Record<string, unknown>) : {};
                  outcome = await runTool(call.name, input, isCurrent);
                } catch (e) {
                  const message = errorText(e);
                  if (isCurrent()) activity(`${call.name} failed: ${message}`, true);
                  outcome = { content: message, is_error: true };
                }
              }
              if (!isCurrent()) return;
              results.push({ type: "tool_result", id: call.id, content: outcome.content, is_error: outcome.is_error });
            }
            keep([...history, { role: "user", blocks: results }]);
            if (get().stopRequested) {
              notice("Stopped.");
              return;
            }
            if (turn === MAX_TURNS) notice("Stopped after many steps. Ask again to continue.");
          }
        } catch (e) {
          if (!isCurrent()) return;
          notice(errorText(e));
          let h = history;
          const last = h[h.length - 1];
          if (last && last.role === "assistant" && last.blocks.some((b) => b.type === "tool_call")) h = h.slice(0, -1);
          if (h.length === before.length + 1) h = before;
          keep(h);
        } finally {
          if (isCurrent()) set({ busy: false });
        }
      },

      decide(n, approve) {
        pending.get(n)?.(approve);
      },

      stop() {
        set({ stopRequested: true });
        for (const resolve of [...pending.values()]) resolve(false);
      },

      reset() {
        get().stop();
        generation++;
        set({ history: [], items: [], busy: false, stopRequested: false });
      },
    };
  });
}

function defaultPlatform(): string {
  return typeof navigator !== "undefined" ? navigator.platform : "";
}

async function defaultPlaces(): Promise<Places> {
  const [home, info] = await Promise.all([
    (commandClient.localHome() as Promise<string>).catch(() => null),
    (commandClient.appInfo() as Promise<{ data_dir?: string }>).catch(() => null),
  ]);
  return { home: typeof home === "string" ? home : null, dataDir: info?.data_dir ?? null };
}

let pageAssistant: StoreApi<AssistantState> | null = null;

/** The page's assistant, over the page's UI store. */
export function assistantStore(ui: StoreApi<UiState>): StoreApi<AssistantState> {
  pageAssistant ??= createAssistant({ ui });
  return pageAssistant;
}

export function useAssistant<T>(store: StoreApi<AssistantState>, selector: (s: AssistantState) => T): T {
  return useStore(store, selector);
}
