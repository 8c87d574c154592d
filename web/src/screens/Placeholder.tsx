import { Card } from '../ui/Card';
import { colors } from '../ui/theme';

// Stands in for a screen that is not built yet.
export function Placeholder({ title }: { title: string }) {
  return (
    <Card title={title}>
      <p style={{ margin: 0, color: colors.muted, fontSize: 13 }}>This screen is not available yet.</p>
    </Card>
  );
}
