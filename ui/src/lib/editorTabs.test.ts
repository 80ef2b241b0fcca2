import { describe, expect, it } from "vitest";
import { baseHrefOf, isPreviewable, livePageUrl, mergeTaken, targetKey, unsavedQuestion, utf8Length, windowTitle, type EditorTarget } from "./editorTabs";

const remote = (path: string, webUrl: string | null, webRoot: string | null): EditorTarget => ({
  side: "remote", sessionId: "s1", path, name: path.split("/").pop()!, location: "Office", tabId: "t1", webUrl, webRoot,
});

describe("editor tabs", () => {
  it("finds the live page under the web root, or none", () => {
    expect(livePageUrl(remote("/var/www/a b/index.html", " https://x.test/ ", "/var/www/"))).toBe("https://x.test/a%20b/index.html");
    expect(livePageUrl(remote("/srv/site/page.html", "https://x.test", "/var/www"))).toBeNull();
    expect(livePageUrl(remote("/p.html", "https://x.test//", null))).toBe("https://x.test/p.html");
    expect(livePageUrl(remote("/p.html", "ftp://x.test", "/"))).toBeNull();
    expect(livePageUrl(remote("/p.html", "", "/"))).toBeNull();
    expect(livePageUrl({ ...remote("/p.html", "https://x.test", "/"), side: "local" })).toBeNull();
    expect(baseHrefOf("https://x.test/a/index.html")).toBe("https://x.test/a/");
    expect(baseHrefOf(null)).toBeNull();
  });

  it("keeps one tab per key and makes the last taken one active", () => {
    const a = remote("/a.txt", null, null);
    const b = remote("/b.txt", null, null);
    const make = (t: EditorTarget) => ({ key: targetKey(t), t });
    const first = mergeTaken([], [a, b], make);
    expect(first.tabs.map((t) => t.key)).toEqual(["remote:s1:/a.txt", "remote:s1:/b.txt"]);
    expect(first.active).toBe("remote:s1:/b.txt");
    const again = mergeTaken(first.tabs, [a], make);
    expect(again.tabs.length).toBe(2);
    expect(again.active).toBe("remote:s1:/a.txt");
    expect(targetKey({ ...a, side: "local", sessionId: null })).toBe("local::/a.txt");
  });

  it("asks once naming every unsaved file", () => {
    expect(unsavedQuestion([])).toBeNull();
    expect(unsavedQuestion(["a.txt"])?.message).toBe("a.txt has unsaved changes. Close without saving?");
    expect(unsavedQuestion(["a.txt", "b.txt"])?.message).toBe("2 files have unsaved changes:\na.txt, b.txt\n\nClose without saving them?");
  });

  it("titles the window and sizes the text in UTF-8", () => {
    expect(windowTitle({ name: "a.txt", changed: true })).toBe("a.txt • – JYR Transfer Editor");
    expect(windowTitle(null)).toBe("JYR Transfer Editor");
    expect(utf8Length("aé€😀")).toBe(1 + 2 + 3 + 4);
    expect(isPreviewable("X.SVG")).toBe(true);
    expect(isPreviewable("a.htmx")).toBe(false);
  });
});
