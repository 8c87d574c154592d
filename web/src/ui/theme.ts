// Colours and spacing shared by every screen (the interface has no style sheet; styles are
// set on the elements).
import type { CSSProperties } from 'react';

export const colors = {
  bg: '#f5f6f8',
  surface: '#ffffff',
  border: '#dde1e6',
  text: '#1c1f24',
  muted: '#6b7280',
  accent: '#1E71D0',
  ok: '#1a7f37',
  warn: '#9a6700',
  error: '#c62828',
  // The error box: pale red with dark red text.
  errorBg: '#FEF2F2',
  errorText: '#991B1B',
  // Cards: a faint border and shadow.
  cardBorder: '#e5e7eb',
  cardShadow: '0 1px 3px rgba(17, 24, 39, 0.06)',
};

export const font = '-apple-system, "Segoe UI", "DejaVu Sans", Roboto, sans-serif';

export const button: CSSProperties = {
  font: `500 13px ${font}`,
  padding: '6px 14px',
  borderRadius: 6,
  border: `1px solid ${colors.border}`,
  background: colors.surface,
  color: colors.text,
  cursor: 'pointer',
};

export const primaryButton: CSSProperties = {
  ...button,
  background: colors.accent,
  borderColor: colors.accent,
  color: '#fff',
};
