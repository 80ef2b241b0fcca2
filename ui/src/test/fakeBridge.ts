// A scripted stand-in for the program behind the bridge: each command answers from its queue of
// replies (a value, a CommandError to reject with, or a function of the arguments).
import { dispatchEvent, installBridge, type CommandError } from "../bridge";
import { commands } from "../lib/commands";

export type Reply = { value: unknown } | { error: CommandError } | ((args: Record<string, unknown>) => unknown);

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  script(cmd: string, ...replies: Reply[]): void;
  callsOf(cmd: string): Record<string, unknown>[];
  /** Sends an event to the page as the program does. */
  send(event: string, payload: unknown): void;
}

export function err(code: string, message = code, extra: Partial<CommandError> = {}): { error: CommandError } {
  return { error: { code, message, retryable: false, fingerprint: null, algorithm: null, ...extra } };
}

export function installFakeBridge(registered: string[] = commands.map((c) => c.name)): FakeBridge {
  const queues = new Map<string, Reply[]>();
  const fake: FakeBridge = {
    calls: [],
    script(cmd, ...replies) {
      queues.set(cmd, [...(queues.get(cmd) ?? []), ...replies]);
    },
    callsOf(cmd) {
      return fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    send(event, payload) {
      dispatchEvent(event, payload);
    },
  };
  installBridge(
    {
      async invoke(cmd, args) {
        fake.calls.push({ cmd, args });
        const q = queues.get(cmd);
        const r = q && q.length > 1 ? q.shift()! : q?.[0];
        if (!r) return null;
        if (typeof r === "function") return r(args);
        if ("error" in r) throw r.error;
        return r.value;
      },
      emit() {},
    },
    { label: "main", registered, platform: "linux", automation: false },
  );
  return fake;
}
