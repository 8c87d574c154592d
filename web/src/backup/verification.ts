// The rows of the backup verification card, from the backend's verification status.

export interface VerificationStatus {
  ok?: boolean;
  last_verification_date?: string | null;
  verified_files?: number | null;
  cycle?: number | null;
  mismatched_files?: number | null;
}

export interface VerificationCardModel {
  rows: { label: string; value: string }[];
  // Said only when some files failed their check.
  failedNote: string | null;
}

function shown(v: unknown, fallback: string): string {
  return v === null || v === undefined || v === '' ? fallback : String(v);
}

export function verificationCard(s: VerificationStatus): VerificationCardModel {
  const failed = typeof s.mismatched_files === 'number' && s.mismatched_files > 0 ? s.mismatched_files : 0;
  return {
    rows: [
      { label: 'Last Verification', value: shown(s.last_verification_date, '—') },
      { label: 'Verified Files', value: shown(s.verified_files, '0') },
      { label: 'Cycle', value: shown(s.cycle, '—') },
    ],
    failedNote: failed ? `${failed} file(s) failed their check against the cloud checksum.` : null,
  };
}
