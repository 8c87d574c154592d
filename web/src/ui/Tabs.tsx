import { colors } from './theme';

export interface Tab<T extends string> {
  id: T;
  label: string;
}

export function Tabs<T extends string>({
  tabs,
  value,
  onChange,
}: {
  tabs: readonly Tab<T>[];
  value: T;
  onChange: (id: T) => void;
}) {
  return (
    <div role="tablist" style={{ display: 'flex', gap: 4, borderBottom: `1px solid ${colors.border}`, marginBottom: 12 }}>
      {tabs.map((t) => {
        const selected = t.id === value;
        return (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={selected}
            onClick={() => onChange(t.id)}
            style={{
              border: 'none',
              background: 'none',
              padding: '8px 12px',
              marginBottom: -1,
              cursor: 'pointer',
              fontSize: 13,
              fontWeight: selected ? 600 : 400,
              color: selected ? colors.accent : colors.text,
              borderBottom: `2px solid ${selected ? colors.accent : 'transparent'}`,
            }}
          >
            {t.label}
          </button>
        );
      })}
    </div>
  );
}
