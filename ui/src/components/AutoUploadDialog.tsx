// The "Auto-upload on save" tool window: the watched folders of the settings, saved with them.
import { useState } from "react";
import { fileDialogs } from "../bridge";
import { newRule, readRules, rulesProblem, savedText, splitPatterns, type WatchRule } from "../lib/autoUpload";
import { commandClient, errorText } from "../lib/commands";
import { uiStore, useUi } from "../lib/store";
import type { ListedProfile, Settings } from "../lib/types";
import { ModalDialog } from "./ModalDialog";
import { SiteOptions } from "./SiteOptions";
import "./tools.css";

function RuleRow({
  rule,
  profiles,
  onChange,
  onRemove,
}: {
  rule: WatchRule;
  profiles: ListedProfile[];
  onChange: (r: WatchRule) => void;
  onRemove: () => void;
}) {
  const [exclude, setExclude] = useState(rule.exclude.join(", "));
  return (
    <li className={`watch-row ${rule.enabled ? "" : "off"}`} data-rule={rule.id}>
      <label className="check">
        <input type="checkbox" checked={rule.enabled} onChange={(e) => onChange({ ...rule, enabled: e.target.checked })} />
        {rule.enabled ? "On" : "Off"}
      </label>
      <div className="watch-fields">
        <div className="ff">
          <label>This computer</label>
          <input value={rule.localPath} readOnly aria-label="This computer" />
        </div>
        <div className="ff">
          <label>Site</label>
          <select aria-label="Site" value={rule.profileId} onChange={(e) => onChange({ ...rule, profileId: e.target.value })}>
            <option value="">Choose…</option>
            <SiteOptions profiles={profiles} />
          </select>
        </div>
        <div className="ff">
          <label>Server folder</label>
          <input
            aria-label="Server folder"
            value={rule.remotePath}
            onChange={(e) => onChange({ ...rule, remotePath: e.target.value })}
          />
        </div>
        <div className="ff">
          <label>Also leave out (comma-separated)</label>
          <input
            aria-label="Also leave out"
            placeholder="*.map, dist"
            value={exclude}
            onChange={(e) => setExclude(e.target.value)}
            onBlur={() => {
              const patterns = splitPatterns(exclude);
              setExclude(patterns.join(", "));
              onChange({ ...rule, exclude: patterns });
            }}
          />
        </div>
      </div>
      <button type="button" className="btn small danger-text" onClick={onRemove}>
        Remove
      </button>
    </li>
  );
}

export function AutoUploadDialog({ onClose }: { onClose: () => void }) {
  const profiles = useUi((s) => s.profiles);
  const settings = useUi((s) => s.settings);
  const [rules, setRules] = useState<WatchRule[]>(() => readRules(settings?.watches));
  const [saving, setSaving] = useState(false);

  const add = async () => {
    const s = uiStore.getState();
    const tab = s.tabs.find((t) => t.id === s.activeTabId);
    const folder = await fileDialogs.open({ title: "Folder to watch", directory: true, defaultPath: tab?.local.path || undefined });
    if (!folder) return;
    setRules((rs) => [...rs, newRule(folder, tab, profiles, crypto.randomUUID())]);
  };

  const save = async () => {
    const s = uiStore.getState();
    const problem = rulesProblem(rules);
    if (problem) {
      s.toast("error", problem);
      return;
    }
    setSaving(true);
    try {
      const current = (await commandClient.getSettings()) as Settings;
      await commandClient.saveSettings({ ...current, watches: rules });
      await s.reloadSettings();
      s.toast("success", savedText(rules));
    } catch (e) {
      s.toast("error", errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <ModalDialog
      title="Auto-upload on save"
      width={760}
      onClose={onClose}
      className="auto-upload"
      footer={
        <>
          <button type="button" className="btn" onClick={() => void add()}>
            Add folder…
          </button>
          <span className="spacer" />
          <button type="button" className="btn" onClick={onClose}>
            Close
          </button>
          <button type="button" className="btn primary" disabled={saving} onClick={() => void save()}>
            Save
          </button>
        </>
      }
    >
      <p className="muted intro">
        Whenever a file in a watched folder is saved or added, JYR Transfer uploads it to the matching place on the site.
        Deleting files here never deletes them on the server. Version control, dependency and editor scratch files (.git,
        node_modules, *.swp…) are always left out.
      </p>
      {rules.length === 0 ? (
        <p className="empty-note">No folders yet. Choose Add folder… to start.</p>
      ) : (
        <ul className="watch-list">
          {rules.map((rule, i) => (
            <RuleRow
              key={rule.id}
              rule={rule}
              profiles={profiles}
              onChange={(r) => setRules((rs) => rs.map((x, j) => (j === i ? r : x)))}
              onRemove={() => setRules((rs) => rs.filter((_, j) => j !== i))}
            />
          ))}
        </ul>
      )}
    </ModalDialog>
  );
}
