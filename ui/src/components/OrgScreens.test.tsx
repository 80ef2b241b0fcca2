// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { err, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { uiStore } from "../lib/store";
import type { OrgStatus } from "../lib/types";
import { OrgScreens } from "./OrgScreens";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const text = () => document.body.textContent ?? "";
const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === label) as HTMLButtonElement | undefined;
const click = (label: string) => act(async () => button(label)!.click());
const typeInto = (id: string, value: string) =>
  act(async () => {
    const el = document.getElementById(id) as HTMLInputElement;
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
const submit = () => act(async () => void document.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));

const signedOut = (config: unknown): OrgStatus => ({ server_url: "https://org.example", config, signed_in: false, blocked: null });

describe("the organisation screens", () => {
  let fake: FakeBridge;
  let root: Root;

  const show = async (org: OrgStatus | null) => {
    await act(async () => uiStore.setState({ org, toasts: [] }));
  };

  beforeEach(async () => {
    fake = installFakeBridge();
    document.body.innerHTML = '<div id="root"></div>';
    root = createRoot(document.getElementById("root")!);
    uiStore.setState({ org: null, toasts: [] });
    await act(async () => root.render(<OrgScreens />));
  });
  afterEach(async () => {
    await act(async () => root.unmount());
    vi.useRealTimers();
  });

  it("shows nothing without a server or once signed in", async () => {
    expect(text()).toBe("");
    await show({ ...signedOut({}), server_url: null });
    expect(text()).toBe("");
    await show({ ...signedOut({}), signed_in: true });
    expect(text()).toBe("");
  });

  it("signs in through the browser: opens the page, keeps polling through failures, reloads when done", async () => {
    vi.useFakeTimers();
    await show(signedOut({ name: "Acme", tulvex_client_id: "c1", email_login: true }));
    expect(document.querySelector("h1")?.textContent).toBe("Sign in to Acme");
    expect(text()).toContain("New here? Sign up with Tulvex. An admin approves new accounts before you can use the app.");
    expect(document.querySelector(".org-or")?.textContent).toBe("or");
    fake.script("org_device_start", { value: { url: "https://org.example/device/AB12", code: "AB12" } });
    fake.script("org_device_poll", { value: "pending" }, err("CONNECTION", "connection error: offline"), { value: "done" });
    await click("Sign in or sign up with Tulvex");
    expect(fake.callsOf("open_url")).toEqual([{ url: "https://org.example/device/AB12" }]);
    expect(document.querySelector(".org-code")?.textContent).toBe("AB12");
    expect(text()).toContain("Check that the browser shows this code, then sign in there:");
    expect(text()).toContain("Waiting for you to finish in the browser…");
    await act(async () => void (await vi.advanceTimersByTimeAsync(4000)));
    expect(document.querySelector("[role=alert]")?.textContent).toBe("Cannot reach the server right now; still trying. (connection error: offline)");
    fake.script("org_status", { value: { ...signedOut({}), signed_in: true } });
    await act(async () => void (await vi.advanceTimersByTimeAsync(2000)));
    expect(fake.callsOf("org_device_poll")).toEqual([{ code: "AB12" }, { code: "AB12" }, { code: "AB12" }]);
    expect(fake.callsOf("org_status").length).toBe(1);
    expect(text()).toBe("");
  });

  it("opens the page again, and Cancel stops polling", async () => {
    vi.useFakeTimers();
    await show(signedOut({ test_login: true, email_login: false }));
    expect(button("Sign in through the browser")?.disabled).toBe(false);
    fake.script("org_device_start", { value: { url: "http://127.0.0.1/device/C1", code: "C1" } });
    fake.script("org_device_poll", { value: "pending" });
    await click("Sign in through the browser");
    await click("Open the sign-in page again");
    expect(fake.callsOf("open_url").length).toBe(2);
    await act(async () => void (await vi.advanceTimersByTimeAsync(2000)));
    await click("Cancel");
    await act(async () => void (await vi.advanceTimersByTimeAsync(10_000)));
    expect(fake.callsOf("org_device_poll").length).toBe(1);
    expect(button("Sign in through the browser")).toBeTruthy();
  });

  it("tells an expired code, and keeps the browser button off without the test login", async () => {
    vi.useFakeTimers();
    await show(signedOut({ email_login: false }));
    expect(button("Sign in through the browser")?.disabled).toBe(true);
    await show(signedOut({ tulvex_client_id: "c1", email_login: false }));
    expect(document.querySelector("form")).toBeNull();
    expect(document.querySelector(".org-or")).toBeNull();
    fake.script("org_device_start", { value: { url: "u", code: "X" } });
    fake.script("org_device_poll", { value: "expired" });
    await click("Sign in or sign up with Tulvex");
    await act(async () => void (await vi.advanceTimersByTimeAsync(2000)));
    expect(document.querySelector("[role=alert]")?.textContent).toBe("That code expired. Start again.");
    expect(document.querySelector(".org-code")).toBeNull();
  });

  it("registers, then thanks and goes back to sign-in with the password cleared", async () => {
    await show(signedOut({ name: "Acme", registration: true }));
    await click("Create an account");
    expect(document.querySelector("h1")?.textContent).toBe("Create your account");
    expect(document.querySelector("label[for=org-password]")?.textContent).toBe("Password (at least 8 characters)");
    expect((document.getElementById("org-password") as HTMLInputElement).minLength).toBe(8);
    expect(text()).toContain("Already registered? ");
    await typeInto("org-name", " Ann Example ");
    await typeInto("org-email", "ann@example.org");
    await typeInto("org-password", "long enough");
    fake.script("org_register", { value: "Ann Example" });
    await submit();
    expect(fake.callsOf("org_register")).toEqual([{ name: " Ann Example ", email: "ann@example.org", password: "long enough" }]);
    expect(document.querySelector("h1")?.textContent).toBe("Sign in to Acme");
    expect(document.querySelector("[role=status]")?.textContent).toBe(
      "Thank you, Ann Example. Your registration is waiting for an admin to approve it and add you to your department. You can sign in here once it is approved.",
    );
    expect((document.getElementById("org-password") as HTMLInputElement).value).toBe("");
    expect((document.getElementById("org-email") as HTMLInputElement).value).toBe("ann@example.org");
    // Switching the mode clears the lines.
    await click("Create an account");
    expect(document.querySelector("[role=status]")).toBeNull();
  });

  it("signs in with email, shows a refusal and reloads the status after success", async () => {
    await show(signedOut({ email_login: true }));
    expect(button("Sign in with email")).toBeTruthy();
    expect(text()).not.toContain("New here?");
    await typeInto("org-email", "ann@example.org");
    await typeInto("org-password", "wrong");
    fake.script("org_password_sign_in", err("PERMISSION_DENIED", "permission denied: wrong e-mail address or password"), { value: null });
    await submit();
    expect(document.querySelector("[role=alert]")?.textContent).toBe("permission denied: wrong e-mail address or password");
    expect(button("Sign in with email")?.disabled).toBe(false);
    fake.script("org_status", { value: { ...signedOut({}), signed_in: true } });
    await submit();
    expect(fake.callsOf("org_status").length).toBe(1);
    expect(text()).toBe("");
  });

  it("locks a blocked account until Back to sign-in, which signs out and reloads", async () => {
    await show({ ...signedOut({}), signed_in: true, blocked: "your account has been blocked by an administrator" });
    expect(document.querySelector("[role=alertdialog] h2")?.textContent).toBe("Access blocked");
    expect(text()).toContain("Your account has been blocked by an administrator.");
    expect(text()).toContain("Your department sites were removed from this device. If this is a mistake, contact your department admin.");
    expect(button("Close")).toBeUndefined();
    await act(async () => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(document.querySelector("[role=alertdialog]")).not.toBeNull();
    fake.script("org_status", { value: signedOut({ registration: true }) });
    await click("Back to sign-in");
    expect(fake.calls.map((c) => c.cmd)).toEqual(["org_sign_out", "org_status"]);
    expect(document.querySelector("[role=alertdialog]")).toBeNull();
    expect(document.querySelector("h1")?.textContent).toBe("Sign in to your organisation");
  });
});
