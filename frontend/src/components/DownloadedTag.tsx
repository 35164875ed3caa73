import { Tag, Tooltip } from 'antd';
import type { ExistingFile } from '../api';
import { downloadedHint } from '../shared/downloaded';

// The mark of a song whose file is already in the download folder; nothing for the others.
export function DownloadedTag({ file, duration }: { file?: ExistingFile; duration?: number }) {
  if (!file) return null;
  return (
    <Tooltip title={downloadedHint(file, duration)} styles={{ body: { whiteSpace: 'pre-line' } }}>
      <Tag color="success" className="downloaded-tag" data-testid="downloaded-tag">
        已下载
      </Tag>
    </Tooltip>
  );
}
