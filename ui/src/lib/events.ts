// The program's events, one subscription function each, with the payload's type:
//
//   const stop = await onLog((entry) => ...);   // stop() unsubscribes
//   useEffect(() => untilUnmount(onSearch(handle)), []);
//
// Each resolves with its unsubscribe function; the handler is already in place when the call
// returns, so an event the program sends right after it is not missed.
import { listen } from "../bridge";
import type {
  AuthPrompt,
  EngineEvent,
  LogEntry,
  OrgEvent,
  RemoteAccessStatus,
  SearchEvent,
  TerminalClosed,
  UpdateStatus,
} from "./types";

export type Unsubscribe = () => void;
export type Subscription<T> = (handler: (payload: T) => void) => Promise<Unsubscribe>;

function subscription<T>(name: string): Subscription<T> {
  return (handler) => Promise.resolve(listen(name, (payload) => handler(payload as T)));
}

export const onUpdateStatus = subscription<UpdateStatus>("update-status");
export const onAuthPrompt = subscription<AuthPrompt>("auth-prompt");
export const onEngine = subscription<EngineEvent>("engine");
export const onLog = subscription<LogEntry>("log");
export const onSearch = subscription<SearchEvent>("search");
export const onSchedulesChanged = subscription<null>("schedules-changed");
export const onTerminalClosed = subscription<TerminalClosed>("terminal-closed");
export const onOrg = subscription<OrgEvent>("org");
export const onSitesChanged = subscription<null>("sites-changed");
export const onRemoteAccess = subscription<RemoteAccessStatus>("remote-access");

/** A cleanup for an effect: unsubscribes once the subscription has resolved. */
export function untilUnmount(...subscribed: Promise<Unsubscribe>[]): () => void {
  return () => {
    for (const p of subscribed) void p.then((stop) => stop());
  };
}
