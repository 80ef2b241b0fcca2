// The Site Manager: saved sites on the left, the form of one site on the right.
import { useEffect, useMemo, useRef, useState, type ChangeEvent, type FormEvent, type ReactNode } from "react";
import { fileDialogs, isCommandError } from "../bridge";
import { commandClient, errorText, has } from "../lib/commands";
import { clampNumber } from "../lib/numbers";
import { isPhoneLayout, keychainLabel } from "../lib/platform";
import {
  applyJumpToggle,
  applyLogonType,
  applyProtocolChange,
  applyProxyKind,
  allowsProxy,
  exportToast,
  filterSites,
  folderSuggestions,
  groupSites,
  hasErrors,
  importToast,
  isFormChanged,
  isFtpFamily,
  isWebdav,
  logonChoices,
  managedSiteLabel,
  newSiteDraft,
  NO_SECRETS,
  personalSitesAllowed,
  PROTOCOL_CHOICES,
  S3_ENDPOINTS,
  siteSubtitle,
  TEST_HINTS,
  toProfileDraft,
  UNENCRYPTED_WARNING,
  validateSiteForm,
  type Secrets,
} from "../lib/siteForm";
import { uiStore, useUi } from "../lib/store";
import type { AuthType, JumpHost, ListedProfile, Profile, Protocol, ProxyConfig } from "../lib/types";
import { IconCheck, IconCopy, IconLock, IconServer, IconUnlock, IconWarn } from "./Icons";
import { ModalDialog } from "./ModalDialog";

type Busy = "none" | "saving" | "testing";
type TestResult = { ok: true; text: string } | { ok: false; text: string } | null;

function SiteIcon({ site }: { site: Profile }) {
  if (site.managed) return <IconServer />;
  if (site.protocol === "ftp") return <IconUnlock />;
  return <IconLock />;
}

/** A cleared text field stores null. */
const orNull = (v: string) => (v === "" ? null : v);

export function SiteManager() {
  const profiles = useUi((s) => s.profiles);
  const org = useUi((s) => s.org);
  const close = () => uiStore.getState().setSiteManagerOpen(false);
  const allowed = personalSitesAllowed(org);
  const keychain = keychainLabel();
  const phone = isPhoneLayout();
  const canConnect = has("connect");
  const canTest = has("test_connection");

  // The dialog opens on the first site the list shows (favourites come first).
  const [first] = useState(() => groupSites(profiles)[0]?.sites[0] ?? null);
  const [selectedId, setSelectedId] = useState<string | null>(first?.id ?? null);
  const [draft, setDraft] = useState<Profile>(() => (first ? toProfileDraft(first) : newSiteDraft()));
  const [secrets, setSecrets] = useState<Secrets>(NO_SECRETS);
  const [remember, setRemember] = useState(true);
  const [search, setSearch] = useState("");
  const [busy, setBusy] = useState<Busy>("none");
  const [result, setResult] = useState<TestResult>(null);
  const resultRef = useRef<HTMLDivElement>(null);
  useEffect(() => resultRef.current?.scrollIntoView({ block: "nearest" }), [result]);
  const [showErrors, setShowErrors] = useState(false);

  const selected = profiles.find((p) => p.id === selectedId) ?? null;
  const changed = isFormChanged(selected, draft, secrets);
  const errors = useMemo(() => (showErrors ? validateSiteForm(draft) : {}), [showErrors, draft]);
  const groups = useMemo(() => groupSites(filterSites(profiles, search)), [profiles, search]);
  const folders = useMemo(() => folderSuggestions(profiles), [profiles]);
  const toast = (kind: "error" | "success" | "info", text: string) => uiStore.getState().toast(kind, text);

  const [loadCount, setLoadCount] = useState(0);
  const select = (site: ListedProfile | null) => {
    setLoadCount((n) => n + 1);
    setSelectedId(site?.id ?? null);
    setDraft(site ? toProfileDraft(site) : newSiteDraft());
    setSecrets(NO_SECRETS);
    setResult(null);
    setShowErrors(false);
  };

  const reload = async () => {
    await uiStore.getState().reloadProfiles();
    return uiStore.getState().profiles;
  };

  /** Saves the form; the saved profile, or null when refused or failed. */
  const save = async (): Promise<Profile | null> => {
    if (!allowed && !draft.managed) {
      toast("error", "Your department admin has switched personal sites off for you.");
      return null;
    }
    setShowErrors(true);
    if (hasErrors(validateSiteForm(draft))) return null;
    setBusy("saving");
    try {
      const saved = (await commandClient.saveProfile(draft, orNull(secrets.secret), remember, {
        proxySecret: orNull(secrets.proxySecret),
        jumpSecret: orNull(secrets.jumpSecret),
      })) as Profile;
      const list = await reload();
      setSelectedId(saved.id);
      const listed = list.find((p) => p.id === saved.id);
      setDraft(listed ? toProfileDraft(listed) : saved);
      setSecrets(NO_SECRETS);
      return saved;
    } catch (e) {
      toast("error", errorText(e));
      return null;
    } finally {
      setBusy("none");
    }
  };

  const connect = async () => {
    const typed = orNull(secrets.secret);
    const wasChanged = changed;
    let id = selected?.id ?? null;
    if (wasChanged) {
      const saved = await save();
      if (!saved) return;
      id = saved.id;
    }
    if (!id) return;
    const store = uiStore.getState();
    if (!wasChanged) {
      const open = store.tabs.find((t) => t.profileId === id && (t.status === "connected" || t.status === "connecting"));
      if (open) {
        store.setActiveTab(open.id);
        close();
        return;
      }
    }
    const active = store.tabs.find((t) => t.id === store.activeTabId);
    const tabId = active && active.status === "disconnected" ? active.id : store.newTab();
    close();
    void uiStore.getState().connectTab(tabId, id, typed, remember);
  };

  const test = async () => {
    setShowErrors(true);
    if (hasErrors(validateSiteForm(draft))) return;
    setBusy("testing");
    setResult(null);
    try {
      const text = await commandClient.testConnection(draft, orNull(secrets.secret));
      setResult({ ok: true, text: String(text) });
    } catch (e) {
      const hint = isCommandError(e) ? (TEST_HINTS[e.code] ?? "") : "";
      setResult({ ok: false, text: errorText(e) + hint });
    } finally {
      setBusy("none");
    }
  };

  const remove = async () => {
    if (!selected) return;
    const ok = await uiStore.getState().showDialog<boolean>({
      kind: "confirm",
      title: `Delete “${selected.name}”?`,
      message: `The site and its saved password in ${keychain} will be removed. Files on the server are not affected.`,
      confirmLabel: "Delete site",
      danger: true,
    });
    if (!ok) return;
    try {
      await commandClient.deleteProfile(selected.id);
      const list = await reload();
      select(groupSites(list)[0]?.sites[0] ?? null);
    } catch (e) {
      toast("error", errorText(e));
    }
  };

  const duplicate = async () => {
    if (!selected) return;
    try {
      const copy = (await commandClient.duplicateProfile(selected.id)) as Profile;
      const list = await reload();
      select(list.find((p) => p.id === copy.id) ?? null);
    } catch (e) {
      toast("error", errorText(e));
    }
  };

  const importSites = async () => {
    try {
      const path = await fileDialogs.open({
        title: "Import sites (JYR Transfer JSON or FileZilla sitemanager.xml)",
        filters: [{ name: "Site exports", extensions: ["json", "xml"] }],
      });
      if (!path) return;
      const count = Number(await commandClient.importProfiles(path));
      await reload();
      toast("success", importToast(count));
    } catch (e) {
      toast("error", errorText(e));
    }
  };

  const exportSites = async () => {
    try {
      const path = await fileDialogs.save({ defaultName: "jyr-transfer-sites.json", filters: [{ name: "JSON", extensions: ["json"] }] });
      if (!path) return;
      const count = Number(await commandClient.exportProfiles(path));
      toast("success", exportToast(count));
    } catch (e) {
      toast("error", errorText(e));
    }
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    if (busy === "none" && changed && !draft.managed) void save();
  };

  return (
    <ModalDialog title="Site Manager" width={900} onClose={close} className="site-manager-dialog">
      <div className="site-manager">
        <aside className="site-list" aria-label="Saved sites">
          {allowed && (
            <div className="site-list-actions">
              <button type="button" className="btn" onClick={() => select(null)}>
                New site
              </button>
              <button
                type="button"
                className="btn icon"
                title="Duplicate"
                aria-label="Duplicate"
                disabled={!selected || !!selected.managed}
                onClick={() => void duplicate()}
              >
                <IconCopy />
              </button>
            </div>
          )}
          <div className="site-list-search">
            <input type="search" placeholder="Search sites" aria-label="Search sites" value={search} onChange={(e) => setSearch(e.target.value)} />
          </div>
          <div className="site-entries" role="listbox" aria-label="Sites">
            {groups.length === 0 && <div className="site-list-empty">No saved sites yet.</div>}
            {groups.map((g) => (
              <div key={g.title} role="group" aria-label={g.title}>
                <div className="site-group-title">{g.title}</div>
                {g.sites.map((s) => (
                  <button
                    type="button"
                    key={s.id}
                    role="option"
                    className="site-entry"
                    aria-selected={s.id === selectedId}
                    data-site-id={s.id}
                    onClick={() => select(s)}
                    onDoubleClick={() => {
                      select(s);
                      if (canConnect) void connectSite(s);
                    }}
                  >
                    <SiteIcon site={s} />
                    <span className="names">
                      <span className="name">{s.name}</span>
                      <span className="sub">{siteSubtitle(s)}</span>
                    </span>
                  </button>
                ))}
              </div>
            ))}
          </div>
          {allowed && (
            <div className="site-list-footer">
              <button type="button" className="btn small" onClick={() => void importSites()}>
                Import…
              </button>
              <button type="button" className="btn small" disabled={profiles.length === 0} onClick={() => void exportSites()}>
                Export…
              </button>
            </div>
          )}
        </aside>
        <form className="site-form" onSubmit={onSubmit} noValidate aria-label="Site">
          <div className="site-form-body">
            {draft.managed ? (
              <div className="managed-view">
                <IconServer size={28} />
                <div>
                  <div className="name">{draft.name}</div>
                  <div className="sub">{managedSiteLabel(draft)}</div>
                </div>
              </div>
            ) : (
              <SiteFields
                key={loadCount}
                draft={draft}
                setDraft={setDraft}
                secrets={secrets}
                setSecrets={setSecrets}
                remember={remember}
                setRemember={setRemember}
                errors={errors}
                folders={folders}
                hasSecret={!!selected?.has_secret}
                isSaved={!!selected}
                keychain={keychain}
                phone={phone}
              />
            )}
          </div>
          {result && (
            // Beside the button that asked, outside the form's scrolling fields, so it is seen.
            <div ref={resultRef} className={`result-box test-result ${result.ok ? "ok" : "fail"}`} role={result.ok ? "status" : "alert"} data-test-result>
              {result.ok ? <IconCheck /> : <IconWarn />}
              <span>{result.text}</span>
            </div>
          )}
          <div className="site-form-actions">
            {!draft.managed && (
              <>
                <button type="submit" className="btn primary" disabled={busy !== "none" || !changed}>
                  {busy === "saving" ? "Saving…" : "Save"}
                </button>
                {canTest && (
                  <button type="button" className="btn" disabled={busy !== "none"} onClick={() => void test()}>
                    {busy === "testing" ? "Testing…" : "Test connection"}
                  </button>
                )}
                <button type="button" className="btn danger-text" disabled={!selected} onClick={() => void remove()}>
                  Delete
                </button>
              </>
            )}
            <span className="spacer" />
            {canConnect && (
              <button type="button" className="btn primary" disabled={busy !== "none"} onClick={() => void connect()}>
                Connect
              </button>
            )}
          </div>
        </form>
      </div>
    </ModalDialog>
  );

  /** The double click: select the site, then connect it as the Connect button would. */
  async function connectSite(site: ListedProfile) {
    const store = uiStore.getState();
    const open = store.tabs.find((t) => t.profileId === site.id && (t.status === "connected" || t.status === "connecting"));
    if (open) {
      store.setActiveTab(open.id);
      close();
      return;
    }
    const active = store.tabs.find((t) => t.id === store.activeTabId);
    const tabId = active && active.status === "disconnected" ? active.id : store.newTab();
    close();
    void uiStore.getState().connectTab(tabId, site.id, null, remember);
  }
}

interface FieldsProps {
  draft: Profile;
  setDraft: (fn: (p: Profile) => Profile) => void;
  secrets: Secrets;
  setSecrets: (fn: (s: Secrets) => Secrets) => void;
  remember: boolean;
  setRemember: (v: boolean) => void;
  errors: ReturnType<typeof validateSiteForm>;
  folders: string[];
  hasSecret: boolean;
  isSaved: boolean;
  keychain: string;
  phone: boolean;
}

function Field({ label, htmlFor, error, note, className, children }: { label: ReactNode; htmlFor?: string; error?: string; note?: ReactNode; className?: string; children: ReactNode }) {
  return (
    <div className={`ff ${className ?? ""}`}>
      {htmlFor ? <label htmlFor={htmlFor}>{label}</label> : <span className="label">{label}</span>}
      {children}
      {error ? <span className="error" role="alert">{error}</span> : note ? <span className="note">{note}</span> : null}
    </div>
  );
}

/** A port field taken as typed; an empty field is no number, which the form's check refuses. */
function PortInput({ id, value, invalid, onChange }: { id: string; value: number; invalid?: boolean; onChange: (port: number) => void }) {
  return (
    <input
      id={id}
      type="number"
      min={1}
      max={65535}
      value={Number.isFinite(value) ? value : ""}
      aria-invalid={invalid}
      onChange={(e) => onChange(e.target.value === "" ? Number.NaN : Number(e.target.value))}
    />
  );
}

/** A masked field for a password or passphrase; browsers are told not to fill it in. */
function SecretInput(props: { id: string; value: string; placeholder?: string; disabled?: boolean; onChange: (e: ChangeEvent<HTMLInputElement>) => void }) {
  return <input type="password" autoComplete="new-password" {...props} />;
}

/** Host (trimmed as typed) and port of a proxy or a jump host. */
function HostPortFields(p: { id: string; label: string; placeholder: string; host: string; port: number; onHost: (h: string) => void; onPort: (n: number) => void }) {
  return (
    <div className="host-port">
      <Field label={p.label} htmlFor={`${p.id}-host`}>
        <input id={`${p.id}-host`} type="text" spellCheck={false} placeholder={p.placeholder} value={p.host} onChange={(e) => p.onHost(e.target.value.trim())} />
      </Field>
      <Field label="Port" htmlFor={`${p.id}-port`}>
        <PortInput id={`${p.id}-port`} value={p.port} onChange={p.onPort} />
      </Field>
    </div>
  );
}

function SiteFields(props: FieldsProps) {
  const { draft, setDraft, secrets, setSecrets, remember, setRemember, errors, folders, hasSecret, isSaved, keychain, phone } = props;
  const set = (patch: Partial<Profile>) => setDraft((p) => ({ ...p, ...patch }));
  const s3 = draft.protocol === "s3";
  const ftp = isFtpFamily(draft.protocol);
  const auth = draft.auth.type;
  const savedPlaceholder = `Saved in ${keychain}. Type to replace.`;
  // Open from the start only for a site that is loaded with a proxy or a jump host.
  const [proxyOpen] = useState(() => !!draft.proxy || !!draft.jump);
  const days = draft.keep_deleted_days ?? 0;

  const secretLabel = s3 ? "Secret access key" : auth === "key_file" ? "Key passphrase (if any)" : "Password";
  const chooseKey = async () => {
    try {
      const path = await fileDialogs.open({ title: "Choose your SSH private key" });
      if (path) set({ auth: { type: "key_file", path } });
    } catch (e) {
      uiStore.getState().toast("error", errorText(e));
    }
  };
  const chooseLocal = async () => {
    try {
      const path = await fileDialogs.open({ directory: true });
      if (path) set({ local_path: path });
    } catch (e) {
      uiStore.getState().toast("error", errorText(e));
    }
  };
  const setProxy = (patch: Partial<ProxyConfig>) => setDraft((p) => (p.proxy ? { ...p, proxy: { ...p.proxy, ...patch } } : p));
  const setJump = (patch: Partial<JumpHost>) => setDraft((p) => (p.jump ? { ...p, jump: { ...p.jump, ...patch } } : p));

  return (
    <>
      <section className="form-section">
        <h3>General</h3>
        <div className="form-grid">
          <Field label="Name" htmlFor="sf-name" error={errors.name} className="wide">
            <input id="sf-name" type="text" value={draft.name} aria-invalid={!!errors.name} onChange={(e) => set({ name: e.target.value })} />
          </Field>
          <Field label="Folder" htmlFor="sf-folder">
            <input id="sf-folder" type="text" list="sf-folders" placeholder="My Sites" value={draft.folder ?? ""} onChange={(e) => set({ folder: orNull(e.target.value) })} />
            <datalist id="sf-folders">
              {folders.map((f) => (
                <option key={f} value={f} />
              ))}
            </datalist>
          </Field>
          <Field label="Protocol" htmlFor="sf-protocol">
            <select id="sf-protocol" value={draft.protocol} onChange={(e) => setDraft((p) => applyProtocolChange(p, e.target.value as Protocol))}>
              {PROTOCOL_CHOICES.map((c) => (
                <option key={c.value} value={c.value}>
                  {c.label}
                </option>
              ))}
            </select>
          </Field>
          {(draft.protocol === "ftp" || draft.protocol === "webdav") && (
            <div className="warn-box wide" role="note">
              <IconWarn size={14} />
              {UNENCRYPTED_WARNING}
            </div>
          )}
        </div>
      </section>

      <section className="form-section">
        <h3>Server</h3>
        <div className="form-grid">
          <div className="host-port">
            <Field label={s3 ? "Endpoint" : "Host"} htmlFor="sf-host" error={errors.host}>
              <input
                id="sf-host"
                type="text"
                spellCheck={false}
                list={s3 ? "sf-endpoints" : undefined}
                placeholder={s3 ? "s3.us-east-1.amazonaws.com" : "files.example.com"}
                value={draft.host}
                aria-invalid={!!errors.host}
                onChange={(e) => set({ host: e.target.value })}
              />
              {s3 && (
                <datalist id="sf-endpoints">
                  {S3_ENDPOINTS.map((h) => (
                    <option key={h} value={h} />
                  ))}
                </datalist>
              )}
            </Field>
            <Field label="Port" htmlFor="sf-port" error={errors.port}>
              <PortInput id="sf-port" value={draft.port} invalid={!!errors.port} onChange={(port) => set({ port })} />
            </Field>
          </div>
          {s3 && (
            <Field label="Region" htmlFor="sf-region" note="Folders at the top level are your buckets." className="wide">
              <input id="sf-region" type="text" placeholder="us-east-1 (auto for R2)" value={draft.region ?? ""} onChange={(e) => set({ region: orNull(e.target.value.trim()) })} />
            </Field>
          )}
          <Field
            label="Keep deleted and overwritten files for (days)"
            htmlFor="sf-days"
            note="0 = off. Kept copies live in a hidden .jyr-versions folder on the site and can be restored from the file list."
            className="wide"
          >
            <input id="sf-days" type="number" min={0} max={3650} style={{ width: 120 }} value={days} onChange={(e) => set({ keep_deleted_days: clampNumber(e.target.value, 0, 3650) })} />
          </Field>
          {days > 0 && (
            <Field label="Folder for kept copies (optional)" htmlFor="sf-versions" className="wide">
              <input id="sf-versions" type="text" placeholder="<start folder>/.jyr-versions" value={draft.versions_path ?? ""} onChange={(e) => set({ versions_path: orNull(e.target.value) })} />
            </Field>
          )}
          {ftp && (
            <Field label="Transfer mode" htmlFor="sf-passive">
              <select id="sf-passive" value={draft.passive_mode === false ? "active" : "passive"} onChange={(e) => set({ passive_mode: e.target.value === "passive" })}>
                <option value="passive">Passive (recommended)</option>
                <option value="active">Active</option>
              </select>
            </Field>
          )}
        </div>
      </section>

      <section className="form-section">
        <h3>Login</h3>
        <div className="form-grid login">
          <Field label="Logon type" htmlFor="sf-logon" error={errors.auth}>
            <select id="sf-logon" value={auth} onChange={(e) => setDraft((p) => applyLogonType(p, e.target.value as AuthType))}>
              {logonChoices(draft.protocol).map((c) => (
                <option key={c.value} value={c.value}>
                  {c.label}
                </option>
              ))}
              {!logonChoices(draft.protocol).some((c) => c.value === auth) && <option value={auth}>{auth}</option>}
            </select>
          </Field>
          <Field label={s3 ? "Access key ID" : "User"} htmlFor="sf-user" error={errors.username}>
            <input
              id="sf-user"
              type="text"
              spellCheck={false}
              autoComplete="off"
              value={draft.username}
              disabled={auth === "anonymous"}
              aria-invalid={!!errors.username}
              onChange={(e) => set({ username: e.target.value })}
            />
          </Field>
          {draft.auth.type === "key_file" && (
            <Field label="Private key file" htmlFor="sf-key" error={errors.keyPath} className="wide">
              <div className="row">
                <input id="sf-key" type="text" placeholder="~/.ssh/id_ed25519" value={draft.auth.path} onChange={(e) => set({ auth: { type: "key_file", path: e.target.value } })} />
                <button type="button" className="btn" onClick={() => void chooseKey()}>
                  Browse…
                </button>
              </div>
            </Field>
          )}
          {(auth === "password" || auth === "key_file") && (
            <>
              <Field label={secretLabel} htmlFor="sf-secret" className="wide">
                <SecretInput
                  id="sf-secret"
                  placeholder={hasSecret ? savedPlaceholder : undefined}
                  value={secrets.secret}
                  onChange={(e) => setSecrets((s) => ({ ...s, secret: e.target.value }))}
                />
              </Field>
              <label className="check wide">
                <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
                Save in {keychain}
                {phone ? "" : " (never stored in plain text)"}
              </label>
            </>
          )}
        </div>
      </section>

      <section className="form-section">
        <h3>Start folders</h3>
        <div className="form-grid">
          <Field
            label="On the server"
            htmlFor="sf-remote"
            note={isWebdav(draft.protocol) ? "Nextcloud and ownCloud: /remote.php/dav/files/your-user-name" : undefined}
          >
            <input id="sf-remote" type="text" placeholder="Home folder" value={draft.remote_path ?? ""} onChange={(e) => set({ remote_path: orNull(e.target.value) })} />
          </Field>
          <Field label={phone ? "On this phone" : "On this computer"} htmlFor="sf-local">
            <div className="row">
              <input id="sf-local" type="text" placeholder="Unchanged" value={draft.local_path ?? ""} onChange={(e) => set({ local_path: orNull(e.target.value) })} />
              <button type="button" className="btn icon" title="Choose a folder" aria-label="Choose a folder" onClick={() => void chooseLocal()}>
                …
              </button>
            </div>
          </Field>
        </div>
      </section>

      <section className="form-section">
        <h3>Website (optional)</h3>
        <div className="form-grid">
          <Field label="Website address" htmlFor="sf-web" error={errors.web_url} note="For previewing pages in your browser">
            <input id="sf-web" type="text" placeholder="https://www.example.com" value={draft.web_url ?? ""} aria-invalid={!!errors.web_url} onChange={(e) => set({ web_url: orNull(e.target.value) })} />
          </Field>
          <Field label="Web root folder" htmlFor="sf-webroot" note="Server folder that the website shows">
            <input id="sf-webroot" type="text" placeholder="/public_html" value={draft.web_root ?? ""} onChange={(e) => set({ web_root: orNull(e.target.value) })} />
          </Field>
        </div>
      </section>

      {allowsProxy(draft.protocol) && (
        <details className="collapsible" open={proxyOpen}>
          <summary>Proxy and jump host</summary>
          <div className="inner">
            <div className="form-grid">
              <Field label="Proxy" htmlFor="sf-proxy" error={errors.proxy} className="wide">
                <select
                  id="sf-proxy"
                  value={draft.proxy?.kind ?? ""}
                  onChange={(e) => setDraft((p) => applyProxyKind(p, (e.target.value || null) as ProxyConfig["kind"] | null))}
                >
                  <option value="">None (connect directly)</option>
                  <option value="socks5">SOCKS5</option>
                  <option value="http">HTTP (CONNECT)</option>
                </select>
              </Field>
              {draft.proxy && (
                <>
                  <HostPortFields
                    id="sf-proxy"
                    label="Proxy host"
                    placeholder="proxy.example.com"
                    host={draft.proxy.host}
                    port={draft.proxy.port}
                    onHost={(host) => setProxy({ host })}
                    onPort={(port) => setProxy({ port })}
                  />
                  <Field label="Proxy user (if needed)" htmlFor="sf-proxy-user">
                    <input id="sf-proxy-user" type="text" value={draft.proxy.username ?? ""} onChange={(e) => setProxy({ username: orNull(e.target.value) })} />
                  </Field>
                  <Field label="Proxy password" htmlFor="sf-proxy-pass">
                    <SecretInput
                      id="sf-proxy-pass"
                      disabled={!draft.proxy.username}
                      placeholder={isSaved && draft.proxy.username ? savedPlaceholder : undefined}
                      value={secrets.proxySecret}
                      onChange={(e) => setSecrets((s) => ({ ...s, proxySecret: e.target.value }))}
                    />
                  </Field>
                </>
              )}
              {draft.protocol === "sftp" && (
                <label className="check wide">
                  <input type="checkbox" checked={!!draft.jump} onChange={(e) => setDraft((p) => applyJumpToggle(p, e.target.checked))} />
                  Connect through a jump host (bastion) first
                </label>
              )}
              {draft.jump && (
                <>
                  <HostPortFields
                    id="sf-jump"
                    label="Jump host"
                    placeholder="bastion.example.com"
                    host={draft.jump.host}
                    port={draft.jump.port}
                    onHost={(host) => setJump({ host })}
                    onPort={(port) => setJump({ port })}
                  />
                  <Field label="Jump host user" htmlFor="sf-jump-user">
                    <input id="sf-jump-user" type="text" value={draft.jump.username} onChange={(e) => setJump({ username: e.target.value })} />
                  </Field>
                  <Field label="Jump host login" htmlFor="sf-jump-login">
                    <select
                      id="sf-jump-login"
                      value={draft.jump.auth.type}
                      onChange={(e) => {
                        const t = e.target.value;
                        setJump({ auth: t === "key_file" ? { type: "key_file", path: "" } : t === "password" ? { type: "password" } : { type: "agent" } });
                      }}
                    >
                      <option value="agent">SSH agent</option>
                      <option value="key_file">Key file</option>
                      <option value="password">Password</option>
                    </select>
                  </Field>
                  {draft.jump.auth.type === "key_file" && (
                    <Field label="Jump host key file" htmlFor="sf-jump-key" className="wide">
                      <input id="sf-jump-key" type="text" placeholder="~/.ssh/id_ed25519" value={draft.jump.auth.path} onChange={(e) => setJump({ auth: { type: "key_file", path: e.target.value } })} />
                    </Field>
                  )}
                  {draft.jump.auth.type !== "agent" && (
                    <Field label={draft.jump.auth.type === "key_file" ? "Key passphrase (if any)" : "Jump host password"} htmlFor="sf-jump-pass" className="wide">
                      <SecretInput
                        id="sf-jump-pass"
                        placeholder={isSaved ? savedPlaceholder : undefined}
                        value={secrets.jumpSecret}
                        onChange={(e) => setSecrets((s) => ({ ...s, jumpSecret: e.target.value }))}
                      />
                    </Field>
                  )}
                </>
              )}
              {errors.jump && (
                <span className="error wide" role="alert" style={{ color: "var(--danger)", fontSize: 12 }}>
                  {errors.jump}
                </span>
              )}
            </div>
          </div>
        </details>
      )}

      <section className="form-section">
        <h3>Notes</h3>
        <div className="ff">
          <label htmlFor="sf-notes" className="sr-only">
            Notes
          </label>
          <textarea id="sf-notes" rows={2} placeholder="Anything worth remembering about this site" value={draft.notes ?? ""} onChange={(e) => set({ notes: orNull(e.target.value) })} />
        </div>
        <label className="check" style={{ marginTop: 10 }}>
          <input type="checkbox" checked={draft.favorite} onChange={(e) => set({ favorite: e.target.checked })} />
          Show under Favorites
        </label>
      </section>
    </>
  );
}
