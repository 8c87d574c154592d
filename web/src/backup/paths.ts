// Folder paths as the watched-folder screen handles them.

// What the folder dialog answered, made fit for the path field: surrounding white space and
// double quotes go, Windows separators become "/", and a bare drive names its root ("D:/").
export function cleanPickedPath(picked: string): string {
  let p = picked.trim().replace(/^"+/, '').replace(/"+$/, '');
  p = p.replace(/\\/g, '/');
  if (/^[A-Za-z]:\/?$/.test(p)) p = p.slice(0, 2) + '/';
  return p;
}

// A watched folder is told apart by its path and its recursive flag.
export function folderKey(entry: { path: string; recursive: boolean }): string {
  return `${entry.path}::${entry.recursive ? '1' : '0'}`;
}
