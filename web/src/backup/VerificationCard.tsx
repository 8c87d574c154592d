import { useEffect, useState } from 'react';
import { Card } from '../ui/Card';
import { colors } from '../ui/theme';
import { verificationStatus } from './backendApi';
import { verificationCard, type VerificationCardModel, type VerificationStatus } from './verification';

// Asked once when shown; without a JSON answer there is no card.
export function VerificationCard() {
  const [card, setCard] = useState<VerificationCardModel | null>(null);
  useEffect(() => {
    let alive = true;
    verificationStatus()
      .then((s) => alive && setCard(verificationCard(s as VerificationStatus)))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);
  if (!card) return null;
  return (
    <Card title="Backup Integrity Verification">
      <p style={{ marginTop: 0, color: colors.muted }}>
        Lumarest periodically verifies your backed-up files against secure cloud checksums to ensure your data remains
        intact.
      </p>
      <dl style={{ display: 'grid', gridTemplateColumns: 'max-content 1fr', gap: '4px 16px', margin: 0 }}>
        {card.rows.map((r) => (
          <div key={r.label} style={{ display: 'contents' }}>
            <dt style={{ color: colors.muted }}>{r.label}</dt>
            <dd style={{ margin: 0, fontWeight: 600 }}>{r.value}</dd>
          </div>
        ))}
      </dl>
      {card.failedNote && <p style={{ color: colors.error, marginBottom: 0 }}>{card.failedNote}</p>}
    </Card>
  );
}
