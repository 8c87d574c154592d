import { useEffect, useRef, useState } from 'react';
import { ErrorBox } from '../ui/ErrorBox';
import { button, colors, primaryButton } from '../ui/theme';
import { settings } from './backendApi';
import { addExtension, availableSuggestions, listToSave, MAX_EXTENSION_LENGTH } from './extensions';
import { mono } from './pieces';

const SAVED_NOTE_MS = 2500;
const row = { display: 'flex', flexWrap: 'wrap', gap: '6px 16px', margin: '6px 0 12px' } as const;

// Which file types the watcher takes. Nothing is stored until "Save".
export function FileTypeEditor() {
  const [enabled, setEnabled] = useState<string[]>([]);
  const [typed, setTyped] = useState('');
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState('');
  const [saveFailed, setSaveFailed] = useState(false);
  const savedTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  useEffect(() => {
    let alive = true;
    settings
      .fileTypes()
      .then((exts) => alive && setEnabled(exts))
      .catch((e) => alive && setError(e instanceof Error ? e.message : String(e)));
    return () => {
      alive = false;
      clearTimeout(savedTimer.current);
    };
  }, []);

  const save = async () => {
    const list = listToSave(enabled);
    setSaving(true);
    setError('');
    setSaveFailed(false);
    try {
      const stored = await settings.saveFileTypes(list);
      setEnabled(stored ?? list);
      setSaved(true);
      clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => setSaved(false), SAVED_NOTE_MS);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
      setSaveFailed(true);
    } finally {
      setSaving(false);
    }
  };

  const add = () => {
    setEnabled((list) => addExtension(list, typed));
    setTyped('');
  };
  const suggestions = availableSuggestions(enabled);

  return (
    <div>
      <ErrorBox error={error || null} />
      <p style={{ marginTop: 0 }}>Only files with these extensions will be watched and queued. You can add your own.</p>
      {enabled.length > 0 && (
        <>
          <strong>Enabled</strong>
          <div style={row}>
            {enabled.map((ext, i) => (
              <label key={`${ext}:${i}`}>
                <input type="checkbox" checked onChange={() => setEnabled((l) => l.filter((_, j) => j !== i))} />{' '}
                <span style={{ fontFamily: mono }}>{ext}</span>
              </label>
            ))}
          </div>
        </>
      )}
      <strong>Available</strong>
      <div style={row}>
        {suggestions.length === 0
          ? <span style={{ color: colors.muted }}>No more suggestions.</span>
          : suggestions.map((ext) => (
            <label key={ext}>
              <input type="checkbox" checked={false} onChange={() => setEnabled((l) => [...l, ext])} />{' '}
              <span style={{ fontFamily: mono }}>{ext}</span>
            </label>
          ))}
      </div>
      <div style={{ display: 'flex', gap: 8, alignItems: 'center', marginBottom: 12 }}>
        <input value={typed} maxLength={MAX_EXTENSION_LENGTH} placeholder="Add extension, e.g. .pxn"
          onChange={(e) => setTyped(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && typed.trim() && add()} />
        <button type="button" style={button} disabled={!typed.trim()} onClick={add}>Add</button>
      </div>
      <div style={{ display: 'flex', gap: 12, alignItems: 'center' }}>
        <button type="button" style={primaryButton} disabled={saving} onClick={save}>{saving ? 'Saving…' : 'Save'}</button>
        {saved && <span style={{ color: colors.ok }}>✓ File types saved</span>}
        {saveFailed && error && <span style={{ color: colors.error }}>{error}</span>}
      </div>
      <p style={{ color: colors.muted, fontSize: 12, marginBottom: 0 }}>
        Changes are saved locally and applied to new scans and incoming watcher events.
      </p>
    </div>
  );
}
