import type { ReactNode } from 'react';
import { colors } from './theme';

export type Tone = 'neutral' | 'ok' | 'warn' | 'error' | 'accent';

const tones: Record<Tone, { fg: string; bg: string }> = {
  neutral: { fg: colors.muted, bg: '#eef0f3' },
  ok: { fg: colors.ok, bg: '#e6f4ea' },
  warn: { fg: colors.warn, bg: '#fff4d6' },
  error: { fg: colors.error, bg: colors.errorBg },
  accent: { fg: colors.accent, bg: '#e3eefb' },
};

export function Badge({ tone = 'neutral', children }: { tone?: Tone; children: ReactNode }) {
  const t = tones[tone];
  return (
    <span
      style={{
        display: 'inline-block',
        padding: '1px 8px',
        borderRadius: 999,
        fontSize: 12,
        fontWeight: 600,
        color: t.fg,
        background: t.bg,
      }}
    >
      {children}
    </span>
  );
}
