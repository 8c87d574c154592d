import { expect, test } from 'vitest';
import { verificationCard, type VerificationStatus } from './verification';

test.each<{ name: string; s: VerificationStatus; rows: string[]; failed: string | null }>([
  { name: 'never verified', s: { ok: true, last_verification_date: null, verified_files: 0, cycle: null },
    rows: ['—', '0', '—'], failed: null },
  { name: 'an error answer still shows', s: { ok: false }, rows: ['—', '0', '—'], failed: null },
  { name: 'verified', s: { ok: true, last_verification_date: '2026-12-14', verified_files: 1234, cycle: 3 },
    rows: ['2026-12-14', '1234', '3'], failed: null },
  { name: 'with failed checks', s: { ok: true, last_verification_date: '2026-12-14', verified_files: 10, cycle: 1, mismatched_files: 2 },
    rows: ['2026-12-14', '10', '1'], failed: '2 file(s) failed their check against the cloud checksum.' },
  { name: 'zero failed says nothing', s: { ok: true, verified_files: 10, mismatched_files: 0 },
    rows: ['—', '10', '—'], failed: null },
])('$name', ({ s, rows, failed }) => {
  const card = verificationCard(s);
  expect(card.rows.map((r) => r.label)).toEqual(['Last Verification', 'Verified Files', 'Cycle']);
  expect(card.rows.map((r) => r.value)).toEqual(rows);
  expect(card.failedNote).toBe(failed);
});
