import type { ReactNode } from 'react';
import { colors } from './theme';

export function Card({ title, actions, children }: { title?: ReactNode; actions?: ReactNode; children?: ReactNode }) {
  return (
    <section
      style={{
        background: colors.surface,
        border: `1px solid ${colors.cardBorder}`,
        borderRadius: 14,
        boxShadow: colors.cardShadow,
        padding: 20,
        marginBottom: 16,
      }}
    >
      {(title !== undefined || actions !== undefined) && (
        <header style={{ display: 'flex', alignItems: 'center', gap: 8, marginBottom: 12 }}>
          <h2 style={{ flex: 1, margin: 0, fontSize: 15, fontWeight: 600 }}>{title}</h2>
          {actions}
        </header>
      )}
      {children}
    </section>
  );
}
