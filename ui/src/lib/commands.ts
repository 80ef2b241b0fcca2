// The command client: one method per command of the manifest, named in camelCase
// (`list_profiles` -> `listProfiles`), taking the command's arguments in the manifest's key order
// and resolving with the reply or rejecting with the CommandError.
import manifest from "@manifest";
import { invoke, isCommandError, isRegistered } from "../bridge";

export interface ManifestCommand {
  name: string;
  args: string[];
  runs: "inline" | "spawned";
  subsystem: number;
}

export const commands: ManifestCommand[] = manifest.commands;

export function camelName(name: string): string {
  return name.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());
}

type Method = (...args: unknown[]) => Promise<any>;

export function buildClient(list: ManifestCommand[]): Record<string, Method> {
  const client: Record<string, Method> = {};
  for (const cmd of list) {
    client[camelName(cmd.name)] = (...values: unknown[]) => {
      const args: Record<string, unknown> = {};
      cmd.args.forEach((key, i) => {
        args[key] = values[i] === undefined ? null : values[i];
      });
      return invoke(cmd.name, args);
    };
  }
  return client;
}

const generated = buildClient(commands);

/** The forms that differ from the plain positional call. */
const particular = {
  saveProfile(
    profile: unknown,
    secret: string | null,
    remember: boolean,
    extra: { proxySecret?: string | null; jumpSecret?: string | null } = {},
  ) {
    return invoke("save_profile", {
      req: {
        profile,
        secret: secret || null,
        remember,
        proxy_secret: extra.proxySecret || null,
        jump_secret: extra.jumpSecret || null,
      },
    });
  },
  /** With an attempt id, `disconnect(attemptId)` gives the connect up while it runs. */
  connect(profileId: string, secret?: string | null, remember?: boolean, attemptId?: string | null) {
    return invoke("connect", { profileId, secret: secret ?? null, remember: remember ?? false, attemptId: attemptId ?? null });
  },
  orgMessages(since?: number | null) {
    return invoke("org_messages", { since: since ?? null });
  },
};

export type CommandClient = Record<string, Method> & typeof particular;

export const commandClient: CommandClient = Object.assign(generated, particular);

/** Whether the program has the command (views of subsystems that are not there stay hidden). */
export function has(...names: string[]): boolean {
  return names.every((n) => isRegistered(n));
}

/** The text shown for a failure. */
export function errorText(e: unknown): string {
  if (isCommandError(e)) return e.message;
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}
