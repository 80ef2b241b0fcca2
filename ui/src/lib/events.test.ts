import { describe, expect, it } from "vitest";
import * as events from "./events";
import { installFakeBridge } from "../test/fakeBridge";

const flush = () => new Promise((r) => setTimeout(r, 0));

// Each subscription and the event it follows; the payloads are of the event's own form.
const table: [keyof typeof events, string, unknown][] = [
  ["onUpdateStatus", "update-status", { state: "installed", version: "0.4.0", notes: null }],
  ["onAuthPrompt", "auth-prompt", { id: "q1", server: "h:22", name: "", instructions: "", prompts: [{ prompt: "Code:", echo: false }] }],
  ["onEngine", "engine", { type: "job_removed", id: "j1" }],
  ["onLog", "log", { ts: 1, level: "info", message: "hello" }],
  ["onSearch", "search", { type: "done", id: "s1", errors: [], error: null, cancelled: false }],
  ["onSchedulesChanged", "schedules-changed", null],
  ["onTerminalClosed", "terminal-closed", { id: "t1", status: 0 }],
  ["onOrg", "org", { type: "blocked", reason: "Signed out by the administrator." }],
  ["onSitesChanged", "sites-changed", null],
  ["onRemoteAccess", "remote-access", { state: "on", folders: 2 }],
];
const allNames = table.map(([, name]) => name);

describe("event subscriptions", () => {
  it.each(table)("%s follows %s only, and not after it unsubscribes", async (fn, name, payload) => {
    const fake = installFakeBridge();
    const got: unknown[] = [];
    const subscribe = events[fn] as events.Subscription<unknown>;
    const stopping = subscribe((p) => got.push(p));
    // The handler is in place before the promise resolves: nothing sent right away is lost.
    fake.send(name, payload);
    for (const other of allNames) if (other !== name) fake.send(other, { other });
    const stop = await stopping;
    expect(got).toEqual([payload]);
    stop();
    fake.send(name, payload);
    expect(got).toEqual([payload]);
  });

  it("an effect's cleanup unsubscribes even when it runs before the subscription resolved", async () => {
    const fake = installFakeBridge();
    const got: unknown[] = [];
    const cleanup = events.untilUnmount(
      events.onLog((e) => got.push(e)),
      events.onSitesChanged(() => got.push("sites")),
    );
    cleanup();
    await flush();
    fake.send("log", { ts: 1, level: "info", message: "late" });
    fake.send("sites-changed", null);
    expect(got).toEqual([]);
  });
});
