// The restore conflict policy as the settings screen offers it.

export const CONFLICT_POLICIES: readonly { value: string; label: string }[] = [
  { value: 'unique', label: 'Unique (auto-rename)' },
  { value: 'overwrite', label: 'Overwrite' },
  { value: 'skip', label: 'Skip existing' },
];

// Any stored value that is not one of the three reads as "unique".
export function policyFromAnswer(policy: unknown): string {
  const p = typeof policy === 'string' ? policy.toLowerCase() : '';
  return CONFLICT_POLICIES.some((c) => c.value === p) ? p : 'unique';
}
