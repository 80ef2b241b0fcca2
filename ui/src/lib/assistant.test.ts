import { beforeEach, describe, expect, it } from "vitest";
import type { StoreApi } from "zustand/vanilla";
import { err, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import {
  createAssistant,
  listingText,
  logLineCount,
  NOT_OPEN,
  readRefusal,
  SECRET_PLACE,
  systemText,
  TOOLS,
  type AssistantState,
  type ChatReply,
} from "./assistant";
import { diffText, lineDiff } from "./proposalDiff";
import { createUiStore, freshPane, type Tab, type UiState } from "./store";
import type { Entry } from "./files";
import type { ListedProfile, Settings } from "./types";

const flush = () => new Promise((r) => setTimeout(r, 0));
async function until(check: () => boolean) {
  for (let i = 0; i < 200 && !check(); i++) await flush();
  expect(check()).toBe(true);
}

const site: ListedProfile = {
  id: "p1", name: "Web", folder: null, protocol: "sftp", host: "files.example", port: 22, username: "ann",
  auth: { type: "password" }, remote_path: null, local_path: null, passive_mode: null, favorite: false,
  notes: null, web_url: null, web_root: null, has_secret: true,
};

function tab(over: Partial<Tab> = {}): Tab {
  return {
    id: "t1", profileId: "p1", sessionId: "s1", status: "connected", stage: "", title: "Web", error: null,
    local: freshPane("/home/ann/site"), remote: freshPane("/var/www"), localSource: null, savedLocal: null, ...over,
  };
}

const call = (id: string, name: string, input: unknown) => ({ type: "tool_call" as const, id, name, input });
const text = (t: string) => ({ type: "text" as const, text: t });
const reply = (blocks: ChatReply["blocks"], stop: ChatReply["stop"] = "end", raw: unknown = null): { value: ChatReply } => ({
  value: { blocks, raw, stop, model: "m" },
});

describe("the assistant's loop", () => {
  let fake: FakeBridge;
  let ui: StoreApi<UiState>;
  let ai: StoreApi<AssistantState>;

  beforeEach(() => {
    fake = installFakeBridge();
    ui = createUiStore();
    ui.setState({
      settings: { aiConnections: [{ id: "c1", name: "Claude", provider: "anthropic", baseUrl: "https://x", model: "m" }], aiActive: null } as unknown as Settings,
      profiles: [site],
      tabs: [tab()],
      activeTabId: "t1",
    });
    ai = createAssistant({ ui, places: async () => ({ home: "/home/ann", dataDir: "/home/ann/.local/share/app.jyr.transfer" }), platform: () => "Linux x86_64" });
  });

  const items = () => ai.getState().items.map((i) => (i.kind === "proposal" ? `proposal:${i.proposal.status}:${i.proposal.title}` : `${i.kind}:${i.text}`));
  const pendingProposal = () => ai.getState().items.find((i) => i.kind === "proposal" && i.proposal.status === "pending");

  it("sends the history, the system text and the six tools, and keeps the turns", async () => {
    fake.script("ai_chat", reply([text("Hello"), text("  ")], "end", [{ type: "text", text: "Hello" }]));
    await ai.getState().send("Hi");
    const [args] = fake.callsOf("ai_chat");
    expect(args.connectionId).toBe("c1");
    expect(args.tools).toEqual(TOOLS);
    expect(args.system).toBe(systemText(ui.getState(), "Linux x86_64"));
    expect(String(args.system)).toContain(
      'Current state: Connected to "Web" (SFTP ann@files.example:22). Server folder open: /var/www. Local folder open: /home/ann/site. Operating system: Linux x86_64.',
    );
    expect(items()).toEqual(["user:Hi", "assistant:Hello"]);
    expect(ai.getState().history).toEqual([
      { role: "user", blocks: [text("Hi")] },
      { role: "assistant", blocks: [text("Hello"), text("  ")], raw: [{ type: "text", text: "Hello" }] },
    ]);
    expect(ai.getState().busy).toBe(false);
  });

  it("without a connection says where to add one", async () => {
    ui.setState({ settings: { aiConnections: [], aiActive: null } as unknown as Settings });
    await ai.getState().send("Hi");
    expect(items()).toEqual(["notice:Add an AI connection first: Settings > AI connections."]);
    ui.setState({ org: { signed_in: true, ai: [] } });
    await ai.getState().send("Hi");
    expect(items()[1]).toBe("notice:Your organisation has not set up an AI assistant yet.");
    expect(fake.callsOf("ai_chat")).toHaveLength(0);
  });

  it("a declined proposal still lets the next tool run, and both results go back in one turn", async () => {
    fake.script(
      "ai_chat",
      reply([call("a", "write_text_file", { side: "remote", path: "/var/www/index.html", content: "new\n", summary: "Fix it" }), call("b", "list_folder", { side: "remote", path: "/var/www" })], "tool"),
      reply([text("OK, left it.")]),
    );
    fake.script("remote_read_text", { value: { path: "/var/www/index.html", content: "old\n", modified: 10, size: 4 } });
    fake.script("remote_list", { value: { path: "/var/www", parent: "/var", entries: [] } });
    const done = ai.getState().send("Fix index.html");
    await until(() => !!pendingProposal());
    expect(items()).toContain("proposal:pending:Edit index.html on Web");
    ai.getState().decide(pendingProposal()!.n, false);
    await done;
    const results = ai.getState().history[2];
    expect(results).toEqual({
      role: "user",
      blocks: [
        { type: "tool_result", id: "a", content: "The user declined this change.", is_error: true },
        { type: "tool_result", id: "b", content: "/var/www\ntype\tname\tsize\tmodified\tpermissions", is_error: false },
      ],
    });
    expect(fake.callsOf("remote_write_text")).toHaveLength(0);
    expect(items()).toEqual(["user:Fix index.html", "proposal:declined:Edit index.html on Web", "activity:Listed /var/www (0 items)", "assistant:OK, left it."]);
  });

  it("an approved write sends what was seen, and a refused one is reported to the model", async () => {
    fake.script("ai_chat", reply([call("a", "write_text_file", { side: "remote", path: "/var/www/a.txt", content: "two" })], "tool"), reply([text("Sorry.")]));
    fake.script("remote_read_text", { value: { path: "/var/www/a.txt", content: "one", modified: 77, size: 3 } });
    fake.script("remote_write_text", err("CONFLICT", "a.txt changed on the server since it was read"));
    const done = ai.getState().send("Change a.txt");
    await until(() => !!pendingProposal());
    ai.getState().decide(pendingProposal()!.n, true);
    await done;
    expect(fake.callsOf("remote_write_text")[0]).toEqual({ sessionId: "s1", path: "/var/www/a.txt", content: "two", expectedModified: 77, expectedSize: 3 });
    const p = ai.getState().items.find((i) => i.kind === "proposal");
    expect(p?.kind === "proposal" && [p.proposal.status, p.proposal.result]).toEqual(["failed", "a.txt changed on the server since it was read"]);
    expect(ai.getState().history[2].blocks[0]).toEqual({ type: "tool_result", id: "a", content: "Failed: a.txt changed on the server since it was read", is_error: true });
  });

  it("Stop while a proposal waits declines it, stops the other calls and ends the question", async () => {
    fake.script("ai_chat", reply([call("a", "queue_transfers", { direction: "download", paths: ["/var/www/a.log"], target_dir: "/home/ann" }), call("b", "get_transfer_queue", {})], "tool"));
    fake.script("remote_list", { value: { path: "/var/www", parent: "/var", entries: [{ name: "a.log", path: "/var/www/a.log", kind: "file", size: 2048 } as Entry] } });
    const done = ai.getState().send("Get the logs");
    await until(() => !!pendingProposal());
    expect(items()).toContain("proposal:pending:Download 1 item to /home/ann");
    ai.getState().stop();
    await done;
    expect(ai.getState().history[2].blocks).toEqual([
      { type: "tool_result", id: "a", content: "The user declined this change.", is_error: true },
      { type: "tool_result", id: "b", content: "Stopped by the user.", is_error: true },
    ]);
    expect(items().at(-1)).toBe("notice:Stopped.");
    expect(fake.callsOf("ai_chat")).toHaveLength(1);
    expect(fake.callsOf("queue_add")).toHaveLength(0);
    expect(ai.getState().busy).toBe(false);
  });

  it("stops after twelve turns that still ask for tools", async () => {
    fake.script("ai_chat", reply([call("q", "get_transfer_queue", {})], "tool"));
    await ai.getState().send("Loop");
    expect(fake.callsOf("ai_chat")).toHaveLength(12);
    expect(ai.getState().history).toHaveLength(1 + 12 * 2);
    expect(ai.getState().history.at(-1)?.blocks[0]).toMatchObject({ type: "tool_result", id: "q", content: "The queue is empty." });
    expect(items().at(-1)).toBe("notice:Stopped after many steps. Ask again to continue.");
  });

  it("a refusal puts the history back and says why", async () => {
    fake.script("ai_chat", reply([text("Hi")]), reply([text("I can't help with that.")], "refusal"), reply([], "refusal"));
    await ai.getState().send("First");
    const kept = ai.getState().history;
    await ai.getState().send("Something bad");
    expect(ai.getState().history).toEqual(kept);
    await ai.getState().send("Again");
    expect(items().filter((i) => i.startsWith("notice:"))).toEqual(["notice:The AI declined this request: I can't help with that.", "notice:The AI declined this request."]);
  });

  it("an error of ai_chat leaves no turn with unanswered tool calls", async () => {
    fake.script("ai_chat", err("CONNECTION", "Claude did not answer in time"), reply([call("q", "get_transfer_queue", {})], "tool"), err("CONNECTION", "Claude is rate limiting requests: slow"));
    await ai.getState().send("First");
    expect(ai.getState().history).toEqual([]);
    await ai.getState().send("Second");
    expect(ai.getState().history.map((m) => m.role)).toEqual(["user", "assistant", "user"]);
    expect(items().filter((i) => i.startsWith("notice:"))).toEqual(["notice:Claude did not answer in time", "notice:Claude is rate limiting requests: slow"]);
  });

  it("reads only inside the open folders, never where secrets are, and follows no links", async () => {
    fake.script(
      "ai_chat",
      reply(
        [
          call("1", "read_text_file", { side: "local", path: "/etc/passwd" }),
          call("2", "read_text_file", { side: "local", path: "/home/ann/site/../../ann/.ssh/id_ed25519" }),
          call("3", "list_folder", { side: "remote", path: "/home/ann/.ssh" }),
          call("4", "read_text_file", { side: "local", path: "/home/ann/site/link/secret" }),
          call("5", "read_text_file", { side: "local", path: "/home/ann/site/index.html" }),
          call("6", "read_text_file", { side: "sideways", path: "/x" }),
          call("7", "list_folder", { side: "local" }),
        ],
        "tool",
      ),
      reply([text("done")]),
    );
    fake.script("local_stat", (args) =>
      (args.paths as string[]).map((p) => ({ name: p.split("/").pop(), path: p, kind: p.endsWith("/link") ? "symlink" : "file", size: 1 })),
    );
    fake.script("local_read_text", { value: { path: "/home/ann/site/index.html", content: "<h1>hi</h1>", modified: 1, size: 11 } });
    ui.setState({ tabs: [tab({ local: freshPane("/home/ann"), remote: freshPane("/") })] });
    await ai.getState().send("Read things");
    const results = ai.getState().history[2].blocks as { content: string; is_error: boolean }[];
    expect(results.map((r) => r.content)).toEqual([
      NOT_OPEN,
      SECRET_PLACE,
      SECRET_PLACE,
      "That path goes through a link; the assistant does not follow links out of the open folders.",
      "<h1>hi</h1>",
      '"side" must be "local" or "remote"',
      'missing "path"',
    ]);
    expect(fake.callsOf("local_read_text").map((a) => a.path)).toEqual(["/home/ann/site/index.html"]);
    expect(fake.callsOf("remote_list")).toHaveLength(0);
  });

  it("remote tools need a connected tab; unknown tools are errors", async () => {
    ui.setState({ tabs: [tab({ status: "disconnected", sessionId: null })] });
    fake.script("ai_chat", reply([call("1", "list_folder", { side: "remote", path: "/" }), call("2", "rm_rf", {})], "tool"), reply([text("ok")]));
    await ai.getState().send("List");
    expect(ai.getState().history[2].blocks.map((b) => (b as { content: string }).content)).toEqual([
      "No server is connected in the current tab. Ask the user to connect first.",
      "Unknown tool rm_rf",
    ]);
    expect(items()).toContain("activity:list_folder failed: No server is connected in the current tab. Ask the user to connect first.");
  });

  it("an approved transfer queues what was found and says so", async () => {
    fake.script("ai_chat", reply([call("a", "queue_transfers", { direction: "upload", paths: ["/home/ann/site/a.css", "/home/ann/site/img", "/home/ann/site/gone"], target_dir: "/var/www" })], "tool"), reply([text("Queued.")]));
    fake.script("local_list", {
      value: { path: "/home/ann/site", parent: "/home/ann", entries: [{ name: "a.css", path: "/home/ann/site/a.css", kind: "file", size: 10 }, { name: "img", path: "/home/ann/site/img", kind: "dir", size: 0 }] },
    });
    const done = ai.getState().send("Upload");
    await until(() => !!pendingProposal());
    const p = pendingProposal();
    expect(p?.kind === "proposal" && p.proposal.title).toBe("Upload 2 items to Web:/var/www");
    expect(p?.kind === "proposal" && p.proposal.details).toEqual(["File /home/ann/site/a.css", "Folder /home/ann/site/img", "Skipped (not found or a link): /home/ann/site/gone"]);
    ai.getState().decide(p!.n, true);
    await done;
    expect(fake.callsOf("queue_add")[0].items).toEqual([
      { profile_id: "p1", direction: "upload", local_path: "/home/ann/site/a.css", remote_path: "/var/www/a.css", is_dir: false, size: 10 },
      { profile_id: "p1", direction: "upload", local_path: "/home/ann/site/img", remote_path: "/var/www/img", is_dir: true, size: null },
    ]);
    expect(ai.getState().history[2].blocks[0]).toMatchObject({ content: "Queued 2 transfer(s). They run in the background; use get_transfer_queue to check progress.", is_error: false });
  });

  it("New chat empties everything, even while a call runs", async () => {
    let answer: (v: unknown) => void = () => {};
    fake.script("ai_chat", () => new Promise((r) => (answer = r)));
    const done = ai.getState().send("Slow");
    await until(() => fake.callsOf("ai_chat").length === 1);
    ai.getState().reset();
    expect(ai.getState()).toMatchObject({ items: [], history: [], busy: false });
    answer({ blocks: [text("late")], raw: null, stop: "end", model: "m" });
    await done;
    expect(ai.getState()).toMatchObject({ items: [], history: [] });
  });
});

describe("the tools' texts", () => {
  it("lists at most 300 entries and counts the rest", () => {
    const entries = Array.from({ length: 301 }, (_, i) => ({ name: `f${i}`, path: `/d/f${i}`, kind: "file", size: 2048, modified: 0, permissions: "rw-r--r--" }) as Entry);
    const lines = listingText({ path: "/d", parent: "/", entries }).split("\n");
    expect(lines).toHaveLength(2 + 300 + 1);
    expect(lines[2]).toBe("file\tf0\t2.0 KB\t1970-01-01 00:00\trw-r--r--");
    expect(lines.at(-1)).toBe("(1 more not shown)");
  });

  it("reads 100 log lines unless told otherwise, at most 300", () => {
    expect([0, "abc", 1000, undefined, 5, -3].map(logLineCount)).toEqual([100, 100, 300, 100, 5, 1]);
  });

  it("refuses paths outside the panes' folders", () => {
    const ui = createUiStore();
    ui.setState({ tabs: [tab()], activeTabId: "t1" });
    const places = { home: "/home/ann", dataDir: "/home/ann/.local/share/app.jyr.transfer" };
    const s = ui.getState();
    expect(readRefusal("/home/ann/site/a", "local", s, places)).toBeNull();
    expect(readRefusal("/home/ann/sitex", "local", s, places)).toBe(NOT_OPEN);
    expect(readRefusal("relative", "local", s, places)).toBe(NOT_OPEN);
    expect(readRefusal("/var/www/x", "remote", s, places)).toBeNull();
    expect(readRefusal("/var/www/x", "local", s, places)).toBe(NOT_OPEN);
    ui.setState({ tabs: [tab({ local: freshPane("/") })] });
    expect(readRefusal("/home/ann/.local/share/app.jyr.transfer/jyr-transfer.db", "local", ui.getState(), places)).toBe(SECRET_PLACE);
    expect(readRefusal("/home/ann/.local/share/keyrings/login.keyring", "local", ui.getState(), places)).toBe(SECRET_PLACE);
    expect(readRefusal("/home/ann/.gnupg/x", "local", ui.getState(), places)).toBe(SECRET_PLACE);
  });
});

describe("the line diff", () => {
  const show = (a: string | null, b: string) => lineDiff(a, b).map(diffText);
  it("keeps two lines around each change and counts the rest", () => {
    const a = ["1", "2", "3", "4", "5", "6", "7", "8", "9"].join("\n");
    const b = ["1", "2", "3", "4", "five", "6", "7", "8", "9"].join("\n");
    expect(show(a, b)).toEqual(["2 unchanged lines", "  3", "  4", "+ five", "- 5", "  6", "  7", "2 unchanged lines"]);
  });
  it("shows a new file as added and an equal one as no change", () => {
    expect(show(null, "a\nb")).toEqual(["+ a", "+ b"]);
    expect(show("same", "same")).toEqual(["No changes."]);
    expect(show("x\ny", "x\nz\ny")).toEqual(["  x", "+ z", "  y"]);
  });
  it("stops after 200 lines", () => {
    const after = Array.from({ length: 250 }, (_, i) => `l${i}`).join("\n");
    const d = show(null, after);
    expect(d).toHaveLength(201);
    expect(d[200]).toBe("… 50 more lines");
  });
  it("one unchanged line is singular", () => {
    expect(show("a\nb\nc\nd", "a\nb\nc\nD")).toEqual(["1 unchanged line", "  b", "  c", "+ D", "- d"]);
  });
});
