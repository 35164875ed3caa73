import { Tag, Tooltip } from 'antd';
import type { ExistingFile } from '../api';
import { downloadedHint } from '../shared/downloaded';

// The mark of a song whose file is already in the download folder; nothing for the others.
// The keyboard reaches it too: its hint shows on focus and is its name.
export function DownloadedTag({ file, duration }: { file?: ExistingFile; duration?: number }) {
  if (!file) return null;
  const hint = downloadedHint(file, duration);
  return (
    <Tooltip title={hint} trigger={['hover', 'focus']} styles={{ body: { whiteSpace: 'pre-line' } }}>
      <Tag
        color="success"
        className="downloaded-tag"
        data-testid="downloaded-tag"
        tabIndex={0}
        role="note"
        aria-label={hint.replace(/\n/g, '，')}
      >
        已下载
      </Tag>
    </Tooltip>
  );
}
