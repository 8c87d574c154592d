import { useRef, type KeyboardEvent } from 'react';
import { FILTERS, TAB_COLOURS, tabAfterKey, type Filter } from './queueView';

// The queue's filter tabs, each with its count; arrow keys move between them.
export function QueueTabs({ value, counts, onChange }: {
  value: Filter;
  counts: Record<Filter, number>;
  onChange: (f: Filter) => void;
}) {
  const refs = useRef<Partial<Record<Filter, HTMLButtonElement | null>>>({});
  const onKey = (e: KeyboardEvent, current: Filter) => {
    const next = tabAfterKey(current, e.key);
    if (next === current) return;
    e.preventDefault();
    onChange(next);
    refs.current[next]?.focus();
  };
  return (
    <div role="tablist" style={{ display: 'flex', gap: 6, flexWrap: 'wrap' }}>
      {FILTERS.map(({ filter, label }) => {
        const c = TAB_COLOURS[filter];
        const selected = filter === value;
        return (
          <button key={filter} ref={(el) => { refs.current[filter] = el; }} type="button" role="tab"
            aria-selected={selected} tabIndex={selected ? 0 : -1} data-filter={filter}
            onClick={() => onChange(filter)} onKeyDown={(e) => onKey(e, filter)}
            style={{
              display: 'inline-flex', alignItems: 'center', gap: 6, padding: '5px 12px', borderRadius: 999,
              border: 'none', cursor: 'pointer', fontSize: 13, fontWeight: 600,
              background: selected ? c.background : '#ffffff',
              color: selected ? c.text : '#111827',
              boxShadow: c.outline ? `inset 0 0 0 1px ${c.border}` : 'none',
            }}>
            {label}
            <span style={{
              fontSize: 11, padding: '0 6px', borderRadius: 999, minWidth: 14, textAlign: 'center',
              background: selected ? 'rgba(255,255,255,0.35)' : '#f3f4f6',
            }}>
              {counts[filter]}
            </span>
          </button>
        );
      })}
    </div>
  );
}
