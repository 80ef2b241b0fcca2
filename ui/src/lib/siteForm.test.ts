import { describe, expect, it } from "vitest";
import {
  applyJumpToggle,
  applyLogonType,
  applyProtocolChange,
  applyProxyKind,
  exportToast,
  filterSites,
  groupSites,
  importToast,
  isFormChanged,
  keychainName,
  newSiteDraft,
  NO_SECRETS,
  siteSubtitle,
  toProfileDraft,
  validateSiteForm,
} from "./siteForm";
import type { ListedProfile, Profile } from "./types";

function site(over: Partial<Profile>): Profile {
  return { ...newSiteDraft(), name: "Site", host: "example.com", username: "me", ...over };
}

function listed(over: Partial<ListedProfile>): ListedProfile {
  return {
    id: "id-1", name: "A", folder: null, protocol: "sftp", host: "h", port: 22, username: "u",
    auth: { type: "password" }, remote_path: null, local_path: null, passive_mode: null, favorite: false,
    notes: null, web_url: null, web_root: null, proxy: null, jump: null, region: null, managed: false,
    keep_deleted_days: 0, versions_path: null, has_secret: false, ...over,
  };
}

describe("validateSiteForm", () => {
  it("shows the four messages of an empty new site", () => {
    const e = validateSiteForm({ ...newSiteDraft(), name: " ", port: 0 });
    expect(e).toEqual({
      name: "Give the site a name.",
      host: "Enter the server host name or IP address.",
      port: "Port must be between 1 and 65535.",
      username: "Enter the user name.",
    });
  });

  it.each([
    ["host with a slash", { host: "ftp://x" }, "host", "Enter only the host name, without spaces, slashes or ftp://."],
    ["host with an inner space", { host: "a b" }, "host", "Enter only the host name, without spaces, slashes or ftp://."],
    ["fractional port", { port: 22.5 }, "port", "Port must be between 1 and 65535."],
    ["port above range", { port: 65536 }, "port", "Port must be between 1 and 65535."],
    ["port typed empty", { port: Number.NaN }, "port", "Port must be between 1 and 65535."],
    ["anonymous on SFTP", { auth: { type: "anonymous" } }, "auth", "Anonymous login is only for FTP."],
    ["proxy on S3", { protocol: "s3", proxy: { kind: "http", host: "p", port: 8080, username: null } }, "proxy", "Proxies work with SFTP and FTP sites."],
    ["ftp web address", { web_url: "ftp://site" }, "web_url", "Start the website URL with http:// or https://."],
    ["web address with a space", { web_url: "https://a b" }, "web_url", "Start the website URL with http:// or https://."],
    ["key file on FTP", { protocol: "ftp", auth: { type: "key_file", path: "/k" } }, "auth", "Key files only work with SFTP."],
    ["key file without path", { auth: { type: "key_file", path: "  " } }, "keyPath", "Choose your private key file."],
    ["agent on FTPS", { protocol: "ftps", auth: { type: "agent" } }, "auth", "The SSH agent only works with SFTP."],
    ["proxy without host", { proxy: { kind: "socks5", host: " ", port: 1080, username: null } }, "proxy", "Enter the proxy's host and port."],
    ["jump without user", { jump: { host: "j", port: 22, username: "", auth: { type: "agent" } } }, "jump", "Enter the jump host's address, port and user name."],
    ["jump key without path", { jump: { host: "j", port: 22, username: "u", auth: { type: "key_file", path: "" } } }, "jump", "Choose the jump host's key file."],
  ] as [string, Partial<Profile>, string, string][])("%s", (_name, over, key, message) => {
    expect(validateSiteForm(site(over))).toEqual({ [key]: message });
  });

  it("lets a later check replace the proxy message on implicit FTPS", () => {
    const e = validateSiteForm(site({ protocol: "ftps_implicit", port: 990, proxy: { kind: "socks5", host: "", port: 1080, username: null } }));
    expect(e).toEqual({ proxy: "Implicit FTPS cannot go through a proxy; use explicit FTPS." });
  });

  it("accepts an anonymous FTP site without user, an HTTPS address in capitals and a blank address", () => {
    expect(validateSiteForm(site({ protocol: "ftp", username: "", auth: { type: "anonymous" } }))).toEqual({});
    expect(validateSiteForm(site({ web_url: "HTTPS://example.com/x" }))).toEqual({});
    expect(validateSiteForm(site({ web_url: "   " }))).toEqual({});
  });
});

describe("protocol change", () => {
  it("moves a default port to the new default and keeps any other", () => {
    expect(applyProtocolChange(site({ port: 22 }), "ftps_implicit").port).toBe(990);
    expect(applyProtocolChange(site({ port: 2222 }), "ftps_implicit").port).toBe(2222);
    expect(applyProtocolChange(site({ protocol: "ftp", port: 21 }), "ftps").port).toBe(21);
  });

  it("turns a key-file SFTP site into a password FTP site without its jump host", () => {
    const from = site({ auth: { type: "key_file", path: "/k" }, jump: { host: "j", port: 22, username: "u", auth: { type: "agent" } } });
    const to = applyProtocolChange(from, "ftp");
    expect(to.auth).toEqual({ type: "password" });
    expect(to.jump).toBeNull();
    expect(to.port).toBe(21);
  });

  it("keeps anonymous within the FTP family only", () => {
    const anon = site({ protocol: "ftp", port: 21, auth: { type: "anonymous" } });
    expect(applyProtocolChange(anon, "ftps").auth).toEqual({ type: "anonymous" });
    expect(applyProtocolChange(anon, "sftp").auth).toEqual({ type: "password" });
  });

  it("drops the proxy for S3 and WebDAV and sets the region only for S3", () => {
    const withProxy = site({ proxy: { kind: "http", host: "p", port: 8080, username: null }, region: null });
    const s3 = applyProtocolChange(withProxy, "s3");
    expect(s3.proxy).toBeNull();
    expect(s3.region).toBe("us-east-1");
    expect(applyProtocolChange({ ...s3, region: "eu-west-1" }, "s3").region).toBe("eu-west-1");
    expect(applyProtocolChange(s3, "webdavs").region).toBeNull();
    expect(applyProtocolChange(withProxy, "ftps").proxy).toEqual(withProxy.proxy);
  });

  it("leaves members a new draft never had out of the draft", () => {
    expect("jump" in applyProtocolChange(newSiteDraft(), "ftp")).toBe(false);
    expect("region" in applyProtocolChange(newSiteDraft(), "ftp")).toBe(false);
  });
});

describe("logon, proxy and jump rules", () => {
  it("keeps a key path only when the login already was a key file", () => {
    const k = site({ auth: { type: "key_file", path: "/k" } });
    expect(applyLogonType(k, "key_file").auth).toEqual({ type: "key_file", path: "/k" });
    expect(applyLogonType(site({}), "key_file").auth).toEqual({ type: "key_file", path: "" });
    expect(applyLogonType(k, "agent").auth).toEqual({ type: "agent" });
  });

  it("keeps host, port and user of a proxy already set and gives a new one its default port", () => {
    expect(applyProxyKind(site({}), "http").proxy).toEqual({ kind: "http", host: "", port: 8080, username: null });
    expect(applyProxyKind(site({}), "socks5").proxy?.port).toBe(1080);
    const p = site({ proxy: { kind: "http", host: "p", port: 3128, username: "x" } });
    expect(applyProxyKind(p, "socks5").proxy).toEqual({ kind: "socks5", host: "p", port: 3128, username: "x" });
    expect(applyProxyKind(p, null).proxy).toBeNull();
  });

  it("starts a jump host with the site's user and the agent login", () => {
    expect(applyJumpToggle(site({ username: "ann" }), true).jump).toEqual({ host: "", port: 22, username: "ann", auth: { type: "agent" } });
  });
});

describe("site list", () => {
  const sites = [
    listed({ id: "1", name: "Web", folder: "Work", host: "web.example", favorite: true }),
    listed({ id: "2", name: "Backup", folder: " ", host: "nas.local", username: "root" }),
    listed({ id: "3", name: "Docs", folder: "Work", host: "docs.example" }),
    listed({ id: "4", name: "Cam", folder: "Home ", host: "cam", protocol: "ftp" }),
  ];

  it("groups favourites first, then folders in first-seen order, blank folders as My Sites", () => {
    const groups = groupSites(sites).map((g) => [g.title, g.sites.map((s) => s.id)]);
    expect(groups).toEqual([
      ["★ Favorites", ["1"]],
      ["Work", ["1", "3"]],
      ["My Sites", ["2"]],
      ["Home", ["4"]],
    ]);
    expect(groupSites([])).toEqual([]);
  });

  it("searches name, host, user and folder, trimmed and in any case", () => {
    expect(filterSites(sites, "  WORK ").map((s) => s.id)).toEqual(["1", "3"]);
    expect(filterSites(sites, "root").map((s) => s.id)).toEqual(["2"]);
    expect(filterSites(sites, "example docs").map((s) => s.id)).toEqual([]);
    expect(filterSites(sites, "").length).toBe(4);
  });

  it("describes each entry by protocol and host, managed ones by their label", () => {
    expect(siteSubtitle(listed({ protocol: "ftps_implicit", host: "h" }))).toBe("FTPS implicit · h");
    expect(siteSubtitle(listed({ managed: true, protocol: "device", notes: null }))).toBe("Your computer");
    expect(siteSubtitle(listed({ managed: true, protocol: "device", notes: "Laptop online" }))).toBe("Laptop online");
    expect(siteSubtitle(listed({ managed: true, protocol: "sftp" }))).toBe("Department site");
  });
});

describe("form state", () => {
  it("counts a saved site as unchanged until an edit or a typed secret", () => {
    const s = listed({ passive_mode: null });
    const draft = toProfileDraft(s);
    expect(draft.passive_mode).toBe(true);
    expect("has_secret" in draft).toBe(false);
    expect(isFormChanged(s, draft, NO_SECRETS)).toBe(false);
    expect(isFormChanged(s, { ...draft, name: "B" }, NO_SECRETS)).toBe(true);
    expect(isFormChanged(s, draft, { ...NO_SECRETS, jumpSecret: "x" })).toBe(true);
    expect(isFormChanged(null, draft, NO_SECRETS)).toBe(true);
  });

  it("names the keyring on Linux", () => {
    expect(keychainName({ userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15" }, "linux")).toBe("the system keyring");
    expect(keychainName({ userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)" })).toBe("macOS Keychain");
    expect(keychainName(undefined)).toBe("the system keychain");
  });

  it("words the import and export toasts by count", () => {
    expect(importToast(1)).toMatch(/^Imported 1 site\./);
    expect(importToast(3)).toMatch(/^Imported 3 sites\./);
    expect(exportToast(1)).toBe("Exported 1 site (without passwords).");
    expect(exportToast(0)).toBe("Exported 0 sites (without passwords).");
  });
});
