import { useEffect, useState, type ReactNode } from 'react';
import { Card } from '../ui/Card';
import { button, colors } from '../ui/theme';
import { settings } from './backendApi';
import { CONFLICT_POLICIES, policyFromAnswer } from './conflictPolicy';
import { FileTypeEditor } from './FileTypeEditor';
import { BackupPage, useVerifySize } from './pieces';
import {
  pageStore, readIncludeSummary, readSendDiagnostics, readStartOnLogin, writeIncludeSummary, writeSettingsPrefs,
} from './prefs';

function Text({ children }: { children: ReactNode }) {
  return <p style={{ marginTop: 0, color: colors.muted }}>{children}</p>;
}

export function SettingsScreen() {
  const store = pageStore();
  const [sendDiagnostics, setSendDiagnostics] = useState(() => readSendDiagnostics(store));
  const [startOnLogin, setStartOnLogin] = useState(() => readStartOnLogin(store));
  const [includeSummary, setIncludeSummary] = useState(() => readIncludeSummary(store));
  const verify = useVerifySize();
  const [policy, setPolicy] = useState('unique');
  const [policyStatus, setPolicyStatus] = useState<'' | 'Loading…' | 'Saving…' | 'Saved'>('Loading…');

  useEffect(() => {
    let alive = true;
    settings
      .restoreConflict()
      .then((p) => alive && setPolicy(policyFromAnswer(p)))
      .catch(() => {})
      .finally(() => alive && setPolicyStatus(''));
    return () => {
      alive = false;
    };
  }, []);

  const changeDiagnostics = (on: boolean) => {
    setSendDiagnostics(on);
    writeSettingsPrefs(store, on, startOnLogin);
  };
  const changePolicy = async (value: string) => {
    setPolicy(value);
    setPolicyStatus('Saving…');
    try {
      await settings.setRestoreConflict(value);
      setPolicyStatus('Saved');
    } catch {
      setPolicyStatus('');
    }
  };
  const reset = () => {
    setSendDiagnostics(true);
    setStartOnLogin(true);
    writeSettingsPrefs(store, true, true);
  };

  return (
    <BackupPage title="Settings">
      <Card title="Diagnostics">
        <Text>Allow anonymous error details to be included with feedback you send.</Text>
        <label>
          <input type="checkbox" checked={sendDiagnostics} onChange={(e) => changeDiagnostics(e.target.checked)} /> Attach
          recent log snippets with feedback
        </label>
      </Card>
      <Card title="Include restore summary by default">
        <Text>When sending feedback, pre-check “Include restore summary (counts/bytes)”.</Text>
        <label>
          <input type="checkbox" checked={includeSummary} onChange={(e) => {
            setIncludeSummary(e.target.checked);
            writeIncludeSummary(store, e.target.checked);
          }} /> Enabled
        </label>
      </Card>
      <Card title="Verify uploads (HEAD)">
        <Text>
          After each upload completes, perform an HTTP HEAD on the object and confirm size (and checksum if available).
          Catches partial uploads; adds one tiny request per file.
        </Text>
        <label>
          <input type="checkbox" checked={verify.value} disabled={verify.loading || verify.saving}
            onChange={(e) => verify.change(e.target.checked)} />{' '}
          {verify.loading ? 'Loading…' : verify.saving ? 'Saving…' : 'Enabled'}
        </label>
      </Card>
      <Card title="Startup">
        <Text>Lumarest is configured to start with your system (set during install).</Text>
        <label style={{ opacity: 0.6 }}>
          <input type="checkbox" checked={startOnLogin} readOnly disabled /> Start on system login (managed by installer)
        </label>
      </Card>
      <Card title="Default Restore Conflict Policy">
        <Text>Used to pre-fill the Restore screen. You can still change it per restore.</Text>
        <select value={policy} disabled={policyStatus === 'Loading…'} onChange={(e) => changePolicy(e.target.value)}>
          {CONFLICT_POLICIES.map((p) => <option key={p.value} value={p.value}>{p.label}</option>)}
        </select>{' '}
        <span style={{ color: colors.muted }}>{policyStatus}</span>
      </Card>
      <Card title="Watched file types">
        <Text>Select which file types the watcher should include.</Text>
        <FileTypeEditor />
      </Card>
      <div style={{ display: 'flex', justifyContent: 'flex-end' }}>
        <button type="button" style={button} title="Reset all settings to defaults" onClick={reset}>
          Reset to defaults
        </button>
      </div>
    </BackupPage>
  );
}
