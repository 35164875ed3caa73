import { Tag } from 'antd';
import type { ExistingFile } from '../api';
import { downloadedHint } from '../shared/downloaded';
import { Tip } from './SharedTip';

// The mark of a song whose file is already in the download folder; nothing for the others.
// The keyboard reaches it too: its hint shows on focus and is its name.
export function DownloadedTag({ file, duration }: { file?: ExistingFile; duration?: number }) {
  if (!file) return null;
  const hint = downloadedHint(file, duration);
  return (
    <Tip title={hint} focus>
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
    </Tip>
  );
}
