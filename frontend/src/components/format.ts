// Display helpers shared by every view.

function twoDigits(n: number): string {
  return String(n).padStart(2, '0');
}

// Seconds as mm:ss; minutes may grow past two digits. Anything that is not a finite,
// non-negative number reads as 0.
export function formatDuration(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  return `${twoDigits(Math.floor(s / 60))}:${twoDigits(Math.floor(s % 60))}`;
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB'];

// Bytes with two decimals and a binary unit; GB is the largest unit.
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
  const index = Math.min(
    SIZE_UNITS.length - 1,
    Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))),
  );
  return `${(bytes / 1024 ** index).toFixed(2)} ${SIZE_UNITS[index]}`;
}

// The text of a failure for a toast: its message, or the failure itself.
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return err === undefined || err === null ? '' : String(err);
}
