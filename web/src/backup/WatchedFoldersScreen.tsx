import { useCallback, useEffect, useState } from 'react';
import { readIdentity } from '../frame/nav';
import { pickFolder } from '../shell';
import { Card } from '../ui/Card';
import { ErrorBox } from '../ui/ErrorBox';
import { button, colors, primaryButton } from '../ui/theme';
import { dirs, getUserMe, type WatchedFolder } from './backendApi';
import { cleanPickedPath, folderKey } from './paths';
import { BackupPage, mono } from './pieces';

const messageOf = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : fallback);

export function WatchedFoldersScreen() {
  const [folders, setFolders] = useState<WatchedFolder[]>([]);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [path, setPath] = useState('');
  const [recursive, setRecursive] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [user, setUser] = useState('');

  const load = useCallback(async () => {
    setError('');
    try {
      const list = await dirs.list();
      setFolders(list);
      const listed = new Set(list.map(folderKey));
      setSelected((prev) => new Set([...prev].filter((k) => listed.has(k))));
    } catch (e) {
      setError(messageOf(e, 'GET /dirs failed'));
    }
  }, []);

  useEffect(() => {
    load();
    getUserMe()
      .then((me) => {
        const id = readIdentity(me);
        setUser(id.email || id.userId || '');
      })
      .catch(() => {});
  }, [load]);
  useEffect(() => {
    if (user) load();
  }, [user, load]);

  const browse = async () => {
    setError('');
    try {
      const picked = await pickFolder('Select a folder to watch', path);
      if (picked) setPath(cleanPickedPath(picked));
    } catch (e) {
      setError(messageOf(e, 'Folder picker failed.'));
    }
  };

  const add = async () => {
    const p = path.trim();
    setBusy(true);
    try {
      await dirs.add(p, recursive);
      setPath(p);
      await load();
    } catch (e) {
      setError(messageOf(e, 'Failed to add directory'));
    } finally {
      setBusy(false);
    }
  };

  const removeSelected = async () => {
    setBusy(true);
    const chosen = folders.filter((f) => selected.has(folderKey(f)));
    try {
      for (const f of chosen) await dirs.remove(f.path);
      setSelected((prev) => new Set([...prev].filter((k) => !chosen.some((f) => folderKey(f) === k))));
      await load();
    } catch (e) {
      setError(messageOf(e, 'Failed to remove folder(s)'));
    } finally {
      setBusy(false);
    }
  };

  const toggle = (key: string) =>
    setSelected((prev) => {
      const next = new Set(prev);
      if (!next.delete(key)) next.add(key);
      return next;
    });

  return (
    <BackupPage title="Watched Folders">
      <Card title="Add a watched folder">
        <ErrorBox error={error || null} />
        <label style={{ display: 'block', marginBottom: 4 }} htmlFor="watch-path">
          Folder path
        </label>
        <input id="watch-path" value={path} placeholder="E:/photos" onChange={(e) => setPath(e.target.value)}
          style={{ width: '100%', boxSizing: 'border-box', padding: '6px 8px', marginBottom: 8 }} />
        <label style={{ display: 'block', marginBottom: 12 }}>
          <input type="checkbox" checked={recursive} onChange={(e) => setRecursive(e.target.checked)} /> Watch
          subfolders (recursive)
        </label>
        <div style={{ display: 'flex', gap: 8 }}>
          <button type="button" style={button} onClick={browse}>Browse…</button>
          <button type="button" style={primaryButton} disabled={busy || !path.trim()} onClick={add}>
            {busy ? 'Adding…' : 'Add'}
          </button>
        </div>
      </Card>
      <Card title="Watched folders" actions={
        <button type="button" style={button} disabled={selected.size === 0 || busy} onClick={removeSelected}>
          Remove selected
        </button>
      }>
        {folders.length === 0 ? (
          <p style={{ margin: 0, color: colors.muted }}>No watched folders.</p>
        ) : (
          <table style={{ width: '100%', borderCollapse: 'collapse' }}>
            <thead>
              <tr style={{ textAlign: 'left' }}>
                <th style={{ width: 32 }} />
                <th>Folder</th>
                <th>Recursive</th>
                <th>Actions</th>
              </tr>
            </thead>
            <tbody>
              {folders.map((f) => {
                const key = folderKey(f);
                return (
                  <tr key={key}>
                    <td>
                      <input type="checkbox" aria-label={`Select ${f.path}`} checked={selected.has(key)}
                        onChange={() => toggle(key)} />
                    </td>
                    <td style={{ fontFamily: mono, overflowWrap: 'anywhere', wordBreak: 'break-all' }}>{f.path}</td>
                    <td style={f.recursive ? undefined : { color: colors.muted }}>{f.recursive ? 'Yes' : 'No'}</td>
                    <td>
                      <button type="button" style={button}
                        onClick={() => dirs.rescan(f.path).catch(() => console.error('Rescan failed'))}>
                        Rescan
                      </button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </Card>
    </BackupPage>
  );
}
