// The screens in front of the application while an organisation server is set: the sign-in gate
// until the user is signed in, and the lock screen once the account is blocked.
import { useEffect, useState, type FormEvent } from "react";
import { commandClient, errorText, has } from "../lib/commands";
import {
  blockedText,
  gateTitle,
  orgScreen,
  pollDeviceCode,
  pollFailedText,
  signInOffer,
  thanksText,
  type GateMode,
} from "../lib/org";
import { uiStore, useUi } from "../lib/store";
import type { OrgStatus } from "../lib/types";
import { IconLogo } from "./Icons";
import { ModalDialog } from "./ModalDialog";
import "./org.css";

/** Whether a screen of the organisation covers the application now. */
export function useOrgCovers(): boolean {
  return useUi((s) => orgScreen(s.org) !== null);
}

export function OrgScreens() {
  const org = useUi((s) => s.org);
  const screen = orgScreen(org);
  if (screen === "lock") return <LockScreen reason={org?.blocked ?? ""} />;
  if (screen === "gate") return <SignInGate key={org?.server_url ?? ""} org={org!} />;
  return null;
}

function LockScreen({ reason }: { reason: string }) {
  const [busy, setBusy] = useState(false);
  const back = async () => {
    setBusy(true);
    await commandClient.orgSignOut().catch(() => undefined);
    await uiStore.getState().loadOrg();
    setBusy(false);
  };
  return (
    <ModalDialog
      title="Access blocked"
      role="alertdialog"
      closable={false}
      onClose={() => undefined}
      className="org-lock"
      footer={
        <button type="button" className="btn primary" data-autofocus disabled={busy} onClick={() => void back()}>
          Back to sign-in
        </button>
      }
    >
      <p className="org-lock-reason">{blockedText(reason)}</p>
      <p>Your department sites were removed from this device. If this is a mistake, contact your department admin.</p>
    </ModalDialog>
  );
}

interface PendingCode {
  url: string;
  code: string;
}

function SignInGate({ org }: { org: OrgStatus }) {
  const offer = signInOffer(org.config);
  const [mode, setMode] = useState<GateMode>("signIn");
  const [pending, setPending] = useState<PendingCode | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const register = mode === "register";
  const showForm = offer.email || offer.registration;

  const code = pending?.code;
  useEffect(() => {
    if (!code) return;
    return pollDeviceCode(code, {
      poll: (c) => commandClient.orgDevicePoll(c),
      done: () => {
        setError(null);
        void uiStore.getState().loadOrg();
      },
      expired: () => {
        setPending(null);
        setError("That code expired. Start again.");
      },
      waiting: () => setError(null),
      failed: (e) => setError(pollFailedText(errorText(e))),
    });
  }, [code]);

  const openPage = (url: string) => {
    if (has("open_url")) void commandClient.openUrl(url).catch(() => undefined);
  };

  const startDevice = async () => {
    setBusy(true);
    setError(null);
    try {
      const r = (await commandClient.orgDeviceStart()) as Partial<PendingCode> | null;
      if (typeof r?.url !== "string" || typeof r?.code !== "string") throw new Error("the server sent no sign-in code");
      setPending({ url: r.url, code: r.code });
      openPage(r.url);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      if (register) {
        const thanked = await commandClient.orgRegister(name, email, password);
        setMode("signIn");
        setPassword("");
        setInfo(thanksText(typeof thanked === "string" ? thanked : name.trim()));
      } else {
        await commandClient.orgPasswordSignIn(email, password);
        await uiStore.getState().loadOrg();
      }
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const switchMode = (to: GateMode) => {
    setMode(to);
    setError(null);
    setInfo(null);
  };

  return (
    <div className="org-gate" data-org-gate>
      <div className="org-card" role="region" aria-label="Sign in">
        <div className="org-brand">
          <IconLogo size={20} />
          JYR Transfer
        </div>
        <h1>{gateTitle(mode, !!pending, offer)}</h1>
        <p className="org-lead">Your department's sites appear on their own once you are in.</p>

        {pending ? (
          <div className="org-pending" data-device-code>
            <p>Check that the browser shows this code, then sign in there:</p>
            <div className="org-code">{pending.code}</div>
            <p className="org-waiting">
              <span className="spinner small" aria-hidden />
              Waiting for you to finish in the browser…
            </p>
            <div className="org-actions">
              <button type="button" className="btn" onClick={() => openPage(pending.url)}>
                Open the sign-in page again
              </button>
              <button type="button" className="btn ghost" onClick={() => setPending(null)}>
                Cancel
              </button>
            </div>
          </div>
        ) : (
          <>
            {offer.tulvex && !register && (
              <div className="org-browser">
                <button type="button" className="btn primary org-wide" autoFocus disabled={busy} onClick={() => void startDevice()}>
                  Sign in or sign up with Tulvex
                </button>
                <p className="note">New here? Sign up with Tulvex. An admin approves new accounts before you can use the app.</p>
                {showForm && <div className="org-or">or</div>}
              </div>
            )}
            {offer.browser && (
              <button
                type="button"
                className="btn primary org-wide"
                autoFocus
                disabled={busy || !offer.browserEnabled}
                onClick={() => void startDevice()}
              >
                Sign in through the browser
              </button>
            )}
            {showForm && (
              <form className="org-form" onSubmit={(e) => void submit(e)}>
                {register && (
                  <div className="ff">
                    <label htmlFor="org-name">Full name</label>
                    <input id="org-name" required autoComplete="name" autoFocus value={name} onChange={(e) => setName(e.target.value)} />
                  </div>
                )}
                <div className="ff">
                  <label htmlFor="org-email">Email</label>
                  <input
                    id="org-email"
                    type="email"
                    required
                    autoComplete="username"
                    autoFocus={!register && !offer.tulvex}
                    value={email}
                    onChange={(e) => setEmail(e.target.value)}
                  />
                </div>
                <div className="ff">
                  <label htmlFor="org-password">{register ? "Password (at least 8 characters)" : "Password"}</label>
                  <input
                    id="org-password"
                    type="password"
                    required
                    minLength={register ? 8 : undefined}
                    autoComplete={register ? "new-password" : "current-password"}
                    value={password}
                    onChange={(e) => setPassword(e.target.value)}
                  />
                </div>
                <button type="submit" className={`btn org-wide ${offer.tulvex && !register ? "" : "primary"}`} disabled={busy}>
                  {busy ? "Please wait…" : register ? "Register" : "Sign in with email"}
                </button>
              </form>
            )}
            {offer.registration && (
              <p className="org-switch">
                {register ? "Already registered? " : "New here? "}
                <button type="button" className="btn-link" onClick={() => switchMode(register ? "signIn" : "register")}>
                  {register ? "Sign in" : "Create an account"}
                </button>
              </p>
            )}
          </>
        )}

        {error && (
          <p className="org-error" role="alert">
            {error}
          </p>
        )}
        {info && (
          <p className="org-info" role="status">
            {info}
          </p>
        )}

        <div className="org-server">
          <span title={org.server_url ?? ""}>{org.server_url}</span>
          <button type="button" className="btn-link" onClick={() => uiStore.getState().setSettingsOpen(true)}>
            Change server…
          </button>
        </div>
      </div>
    </div>
  );
}
