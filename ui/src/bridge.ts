// The page's half of the bridge to the program.
//
//   const value = await invoke("app_info", {});        // rejects with the CommandError object
//   const stop = listen("log", (entry) => ...);          // stop() unsubscribes
//   emit("jyr:show-terminal", null);                     // to every window of the program
//
// Inside the program the web view offers `window.webkit.messageHandlers.jyr`, whose postMessage
// returns a promise of the reply text {"ok":true,"value":...} or {"ok":false,"error":{...}}. The
// program calls `window.__jyrEvent(name, payload)` for its events and `window.__jyrChannel(id,
// base64)` / `window.__jyrChannelEnd(id)` for byte channels, and sets `window.__JYR_BOOT__`
// before any script of the page runs. Outside the program (Vitest, a plain browser) there is no
// bridge: tests install a fake with `installBridge`.

export interface BootFacts {
  label: string;
  registered: string[];
  platform: string;
  automation: boolean;
}

export interface CommandError {
  code: string;
  message: string;
  retryable?: boolean;
  fingerprint?: string | null;
  algorithm?: string | null;
}

/** What carries commands and page events; the web view's message handler or a test's fake. */
export interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** `to`: the label of the windows it goes to; every window when absent. */
  emit(event: string, payload: unknown, to?: string): void;
}

interface NativeHandler {
  postMessage(message: unknown): Promise<unknown> | unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { jyr?: NativeHandler } };
    __JYR_BOOT__?: BootFacts;
    __jyrEvent?: (name: string, payload: unknown) => void;
    __jyrChannel?: (id: number, chunk: string) => boolean | Promise<unknown>;
    __jyrChannelEnd?: (id: number) => void;
  }
}

const g: Window | undefined = typeof window === "undefined" ? undefined : window;

export function isCommandError(e: unknown): e is CommandError {
  return typeof e === "object" && e !== null && "code" in e && "message" in e;
}

function bridgeError(message: string): CommandError {
  return { code: "INTERNAL", message, retryable: false, fingerprint: null, algorithm: null };
}

/** Turns the native reply text into the reply value, or throws the CommandError it carries. */
export function decodeReply(reply: unknown): unknown {
  let parsed: unknown = reply;
  if (typeof reply === "string") {
    try {
      parsed = JSON.parse(reply);
    } catch {
      throw bridgeError("The program sent a reply that is not JSON.");
    }
  }
  if (typeof parsed !== "object" || parsed === null || !("ok" in parsed)) {
    throw bridgeError("The program sent a reply of an unknown form.");
  }
  const r = parsed as { ok: boolean; value?: unknown; error?: unknown };
  if (r.ok) return r.value === undefined ? null : r.value;
  throw isCommandError(r.error) ? r.error : bridgeError(String(r.error));
}

function nativeTransport(handler: NativeHandler): Transport {
  return {
    async invoke(cmd, args) {
      const reply = await handler.postMessage({ cmd, args: JSON.stringify(args) });
      return decodeReply(reply);
    },
    emit(event, payload, to) {
      const message: Record<string, unknown> = { emit: event, payload: JSON.stringify(payload ?? null) };
      if (to) message.to = to;
      void Promise.resolve(handler.postMessage(message)).catch(() => undefined);
    },
  };
}

let transport: Transport | null = (() => {
  const handler = g?.webkit?.messageHandlers?.jyr;
  return handler ? nativeTransport(handler) : null;
})();
let boot: BootFacts | null = g?.__JYR_BOOT__ ?? null;

/** Replaces the bridge (tests and the preview page); `facts` stand in for `__JYR_BOOT__`. */
export function installBridge(t: Transport | null, facts: BootFacts | null = null): void {
  transport = t;
  boot = facts;
}

export function hasBridge(): boolean {
  return transport !== null;
}

export function bootFacts(): BootFacts | null {
  return boot;
}

/** Whether the program has a handler for the command; without boot facts nothing is. */
export function isRegistered(cmd: string): boolean {
  return boot?.registered.includes(cmd) ?? false;
}

export function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  if (!transport) return Promise.reject(bridgeError("JYR Transfer's program is not connected to this page."));
  try {
    return transport.invoke(cmd, args);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function emit(event: string, payload: unknown): void {
  transport?.emit(event, payload);
}

/** An event to the pages of the windows of one label only. */
export function emitTo(label: string, event: string, payload: unknown): void {
  transport?.emit(event, payload, label);
}

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();

export function listen(name: string, cb: Listener): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(cb);
  return () => {
    const s = listeners.get(name);
    s?.delete(cb);
    if (s && s.size === 0) listeners.delete(name);
  };
}

/** Hands an event to its subscribers; one failing subscriber does not stop the others. */
export function dispatchEvent(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const cb of [...set]) {
    try {
      cb(payload);
    } catch (e) {
      console.error(`listener of "${name}" failed`, e);
    }
  }
}

export interface ByteChannel {
  id: number;
  /** What goes to a command as the channel argument: "__CHANNEL__:{id}". */
  ref: string;
  close(): void;
}

/**
 * Takes one message of a channel. A sink that returns a promise takes its time: the program
 * counts the bytes as waiting until the promise settles, and holds its source back while too
 * many wait (a terminal's shell waits for the page to draw what it printed).
 */
export type ChannelData = (bytes: Uint8Array) => void | Promise<unknown>;

interface ChannelSink {
  onData: ChannelData;
  onEnd: () => void;
}
const channels = new Map<number, ChannelSink>();
let nextChannelId = 1;

const fromBase64 = (Uint8Array as unknown as { fromBase64?: (s: string) => Uint8Array }).fromBase64;

export function decodeBase64(chunk: string): Uint8Array {
  if (fromBase64) return fromBase64(chunk);
  const bin = atob(chunk);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/** A channel the program writes bytes into; its `ref` goes to the command as the channel argument. */
export function openChannel(onData: ChannelData, onEnd: () => void = () => undefined): ByteChannel {
  const id = nextChannelId++;
  channels.set(id, { onData, onEnd });
  return { id, ref: `__CHANNEL__:${id}`, close: () => void channels.delete(id) };
}

/** Hands a message to its channel: false when the page has no such channel (any more), else what the sink answers. */
export function channelData(id: number, chunk: string): boolean | Promise<unknown> {
  const sink = channels.get(id);
  if (!sink) return false;
  return sink.onData(decodeBase64(chunk)) ?? true;
}

export function channelEnd(id: number): void {
  const sink = channels.get(id);
  channels.delete(id);
  sink?.onEnd();
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  /** The folder the dialog starts in. */
  defaultPath?: string;
  filters?: FileFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultName?: string;
  filters?: FileFilter[];
}

/** Posts a request that the program answers outside the command table (file dialogs, window look). */
async function postHost(message: Record<string, unknown>): Promise<unknown> {
  const handler = g?.webkit?.messageHandlers?.jyr;
  if (hostRequests) return hostRequests(message);
  if (!handler) throw bridgeError("JYR Transfer's program is not connected to this page.");
  return decodeReply(await handler.postMessage(message));
}

let hostRequests: ((message: Record<string, unknown>) => Promise<unknown>) | null = null;

/** Tests answer the host's own requests (file dialogs, window look) through this. */
export function installHostRequests(fn: ((message: Record<string, unknown>) => Promise<unknown>) | null): void {
  hostRequests = fn;
}

/** The window framework's file dialogs: the chosen path, or null when the user cancels. */
export const fileDialogs = {
  async open(options: OpenDialogOptions): Promise<string | null> {
    const r = await postHost({ dialog: "open", options: JSON.stringify(options) });
    return typeof r === "string" ? r : null;
  },
  async save(options: SaveDialogOptions): Promise<string | null> {
    const r = await postHost({ dialog: "save", options: JSON.stringify(options) });
    return typeof r === "string" ? r : null;
  },
};

/** Requests about the page's own window: its title, removing it without a close request, and
 *  deciding its close requests itself (they then arrive as the event "jyr:close-requested"). */
export function windowRequest(request: { window: "title"; text: string } | { window: "destroy" } | { window: "holdClose" }): Promise<void> {
  return postHost(request).then(() => undefined);
}

/** Hides the window's tooltip, which would stay over a dialog opened by the element it is for. */
export function hideTooltip(): void {
  postHost({ tooltip: "hide" }).catch(() => undefined);
}

/** Sets the window's own appearance: "system" follows the desktop. Failures are ignored. */
export function setWindowTheme(theme: string): void {
  postHost({ windowTheme: theme }).catch(() => undefined);
}

if (g) {
  g.__jyrEvent = dispatchEvent;
  g.__jyrChannel = channelData;
  g.__jyrChannelEnd = channelEnd;
}
