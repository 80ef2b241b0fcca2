// The common dialogs that `showDialog` opens, one at a time.
import { useState, type FormEvent } from "react";
import { useUi, type DialogSpec } from "../lib/store";
import { keychainLabel } from "../lib/platform";
import { ModalDialog } from "./ModalDialog";

function paragraphs(text: string) {
  return text
    .split(/\n\s*\n/)
    .map((p) => p.trim())
    .filter(Boolean)
    .map((p, i) => <p key={i}>{p}</p>);
}

// A host that now shows a key of another type than the one trusted for it, as OpenSSH warns of it:
// the new key may be trusted beside the old one, or in its place.
function OtherKeyTypeDialog({
  spec,
  done,
}: {
  spec: Extract<DialogSpec, { kind: "hostkey" }>;
  done: (v: unknown) => void;
}) {
  const before = spec.trusted.join(", ");
  return (
    <ModalDialog
      title="New type of host key"
      width={560}
      role="alertdialog"
      onClose={() => done(false)}
      footer={
        <>
          <button type="button" className="btn" data-autofocus onClick={() => done(false)}>
            Cancel
          </button>
          <button type="button" className="btn" onClick={() => done("keep")}>
            Trust, keep the old key
          </button>
          <button type="button" className="btn primary" onClick={() => done("replace")}>
            Trust, replace the old key
          </button>
        </>
      }
    >
      <p className="warn-box">
        {spec.host} now presents a {spec.algorithm} key, but a key of another type ({before}) is already trusted for
        this host. The server may have been set up again, or someone may be intercepting the connection.
      </p>
      <dl className="kv">
        <dt>New key type</dt>
        <dd>{spec.algorithm}</dd>
        <dt>Fingerprint</dt>
        <dd>{spec.fingerprint}</dd>
        <dt>Trusted before</dt>
        <dd>{before}</dd>
      </dl>
      <p className="advice">
        Trust the new key only if its fingerprint matches the one your server administrator or hosting provider gives
        you. Keep the old key if the server still has it; replace it if the server no longer uses it.
      </p>
    </ModalDialog>
  );
}

export function DialogHost() {
  const dialog = useUi((s) => s.dialog);
  const closeDialog = useUi((s) => s.closeDialog);
  if (!dialog) return null;
  return <DialogView key={dialog.id} spec={dialog.spec} done={closeDialog} />;
}

function DialogView({ spec, done }: { spec: DialogSpec; done: (v: unknown) => void }) {
  switch (spec.kind) {
    case "confirm":
      return (
        <ModalDialog
          title={spec.title}
          onClose={() => done(false)}
          role="alertdialog"
          footer={
            <>
              <button type="button" className="btn" data-autofocus onClick={() => done(false)}>
                Cancel
              </button>
              <button type="button" className={`btn ${spec.danger ? "danger" : "primary"}`} onClick={() => done(true)}>
                {spec.confirmLabel}
              </button>
            </>
          }
        >
          {paragraphs(spec.message)}
        </ModalDialog>
      );
    case "hostkey":
      if (spec.trusted.length > 0) return <OtherKeyTypeDialog spec={spec} done={done} />;
      return (
        <ModalDialog
          title="Unknown host key"
          width={520}
          onClose={() => done(false)}
          footer={
            <>
              <button type="button" className="btn" onClick={() => done(false)}>
                Cancel
              </button>
              <button type="button" className="btn primary" onClick={() => done(true)}>
                Trust and connect
              </button>
            </>
          }
        >
          <p>
            This is the first time you are connecting to {spec.host}. JYR Transfer cannot confirm that the server is
            really who it claims to be.
          </p>
          <dl className="kv">
            <dt>Key type</dt>
            <dd>{spec.algorithm}</dd>
            <dt>Fingerprint</dt>
            <dd>{spec.fingerprint}</dd>
          </dl>
          <p className="advice">
            Compare this fingerprint with the one your server administrator or hosting provider gives you. If they
            match, trust the key. It is remembered for this host and port, and you will be warned if it ever changes.
          </p>
        </ModalDialog>
      );
    case "mismatch":
      return (
        <ModalDialog
          title="Host key has changed"
          width={520}
          role="alertdialog"
          onClose={() => done(false)}
          footer={
            <button type="button" className="btn" data-autofocus onClick={() => done(false)}>
              Close
            </button>
          }
        >
          <p className="warn-box">
            {spec.host} presented a different host key than the one you trusted before. This can mean someone is
            intercepting the connection (a man-in-the-middle attack), or that the server was reinstalled.
          </p>
          <p>The connection was stopped. No password was sent.</p>
          {spec.fingerprint && (
            <dl className="kv">
              <dt>New fingerprint</dt>
              <dd>
                {spec.algorithm ? `${spec.algorithm} ` : ""}
                {spec.fingerprint}
              </dd>
            </dl>
          )}
          <p className="advice">
            If your administrator confirms the server key really changed, remove the old key under Settings → Known
            hosts and connect again.
          </p>
        </ModalDialog>
      );
    case "password":
      return <PasswordDialog spec={spec} done={done} />;
    case "prompt":
      return <PromptDialog spec={spec} done={done} />;
    case "deleteLocal": {
      const n = spec.names.length;
      return (
        <ModalDialog
          title={`Delete ${n} ${n === 1 ? "item" : "items"}?`}
          onClose={() => done(null)}
          footer={
            <>
              <button type="button" className="btn" onClick={() => done(null)}>
                Cancel
              </button>
              <button type="button" className="btn danger" onClick={() => done("permanent")}>
                Delete permanently
              </button>
              <button type="button" className="btn primary" data-autofocus onClick={() => done("trash")}>
                Move to Trash
              </button>
            </>
          }
        >
          <p>Move to Trash keeps the items recoverable. Delete permanently cannot be undone.</p>
          <ul>
            {spec.names.slice(0, 8).map((name) => (
              <li key={name}>{name}</li>
            ))}
          </ul>
          {n > 8 && <p>…and {n - 8} more</p>}
        </ModalDialog>
      );
    }
  }
}

/** Cancel, and the submit button of the dialog's form. */
function FormFooter({ form, label, disabled, onCancel }: { form: string; label: string; disabled: boolean; onCancel: () => void }) {
  return (
    <>
      <button type="button" className="btn" onClick={onCancel}>
        Cancel
      </button>
      <button type="submit" form={form} className="btn primary" disabled={disabled}>
        {label}
      </button>
    </>
  );
}

function PasswordDialog({ spec, done }: { spec: Extract<DialogSpec, { kind: "password" }>; done: (v: unknown) => void }) {
  const [secret, setSecret] = useState("");
  const [remember, setRemember] = useState(false);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (secret) done({ secret, remember });
  };
  return (
    <ModalDialog
      title={spec.title}
      onClose={() => done(null)}
      footer={<FormFooter form="password-dialog" label="Connect" disabled={!secret} onCancel={() => done(null)} />}
    >
      <form id="password-dialog" onSubmit={submit}>
        <p>{spec.message}</p>
        <div className="field">
          <label htmlFor="password-dialog-secret">Password</label>
          <input
            id="password-dialog-secret"
            type="password"
            autoComplete="current-password"
            value={secret}
            onChange={(e) => setSecret(e.target.value)}
          />
        </div>
        {spec.showRemember && (
          <label className="check">
            <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
            Save in {keychainLabel()}
          </label>
        )}
      </form>
    </ModalDialog>
  );
}

function PromptDialog({ spec, done }: { spec: Extract<DialogSpec, { kind: "prompt" }>; done: (v: unknown) => void }) {
  const [text, setText] = useState(spec.initial);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (text.trim()) done(text.trim());
  };
  return (
    <ModalDialog
      title={spec.title}
      onClose={() => done(null)}
      footer={<FormFooter form="prompt-dialog" label="OK" disabled={!text.trim()} onCancel={() => done(null)} />}
    >
      <form id="prompt-dialog" onSubmit={submit}>
        <div className="field">
          <label htmlFor="prompt-dialog-text">{spec.label}</label>
          <input
            id="prompt-dialog-text"
            type="text"
            value={text}
            onChange={(e) => setText(e.target.value)}
            onFocus={(e) => {
              const dot = e.target.value.lastIndexOf(".");
              e.target.setSelectionRange(0, dot > 0 ? dot : e.target.value.length);
            }}
          />
        </div>
      </form>
    </ModalDialog>
  );
}
