import { button, colors } from './theme';

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

// A load or action error with an optional retry; renders nothing without an error.
export function ErrorBox({ error, onRetry }: { error: unknown; onRetry?: () => void }) {
  if (error === null || error === undefined || error === '') return null;
  return (
    <div
      role="alert"
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 12,
        padding: '10px 12px',
        margin: '8px 0',
        borderRadius: 8,
        background: colors.errorBg,
        color: colors.errorText,
        fontSize: 13,
      }}
    >
      <span style={{ flex: 1, whiteSpace: 'pre-wrap' }}>{errorText(error)}</span>
      {onRetry && (
        <button type="button" style={button} onClick={onRetry}>
          Retry
        </button>
      )}
    </div>
  );
}
