// The file-type editor's rules for extensions.

export const SUGGESTED_EXTENSIONS: readonly string[] = [
  '.jpg', '.jpeg', '.png', '.tif', '.tiff', '.gif', '.bmp', '.webp', '.heic', '.cr2', '.cr3',
  '.nef', '.arw', '.orf', '.rw2', '.raf', '.srw', '.dng', '.psd', '.psb', '.ai', '.eps',
];

export const MAX_EXTENSION_LENGTH = 16;

// Trimmed, lower-cased, with a leading dot, cut to 16 characters; null when nothing is left.
// Characters are counted as code points, so an emoji is not cut in half.
export function normalizeExtension(entry: string): string | null {
  const e = entry.trim().toLowerCase();
  if (!e) return null;
  const dotted = e.startsWith('.') ? e : `.${e}`;
  return Array.from(dotted).slice(0, MAX_EXTENSION_LENGTH).join('');
}

// The list that "Save" sends: normalised, without empty entries, first occurrence kept.
export function listToSave(enabled: readonly string[]): string[] {
  const out: string[] = [];
  for (const entry of enabled) {
    const e = normalizeExtension(entry);
    if (e !== null && !out.includes(e)) out.push(e);
  }
  return out;
}

// Suggestions not yet enabled, compared without regard to case.
export function availableSuggestions(enabled: readonly string[]): string[] {
  const have = new Set(enabled.map((e) => e.toLowerCase()));
  return SUGGESTED_EXTENSIONS.filter((e) => !have.has(e.toLowerCase()));
}

// The enabled list after adding what the user typed: unchanged when it normalises to
// nothing or is already there.
export function addExtension(enabled: readonly string[], typed: string): string[] {
  const e = normalizeExtension(typed);
  if (e === null || enabled.includes(e)) return [...enabled];
  return [...enabled, e];
}
