import { useState, type MouseEvent } from 'react';
import { placeholderFontSize } from './quality';

interface Props {
  src?: string;
  size?: number;
  onClick?: (e: MouseEvent<HTMLElement>) => void;
  title?: string;
}

// A square cover; the note placeholder stands in when there is no picture or it fails to load.
// The note is drawn by CSS so that a row's text stays the song's own text.
export function CoverThumb({ src, size = 44, onClick, title }: Props) {
  const [failedSrc, setFailedSrc] = useState<string | null>(null);
  const box = { width: size, height: size, minWidth: size };
  const className = `cover-thumb${onClick ? ' cover-thumb-clickable' : ''}`;
  if (!src || failedSrc === src) {
    return (
      <div
        className={`${className} cover-placeholder`}
        style={{ ...box, fontSize: placeholderFontSize(size) }}
        onClick={onClick}
        title={title}
        aria-hidden={onClick ? undefined : true}
      />
    );
  }
  return (
    <img
      className={className}
      style={box}
      src={src}
      alt=""
      title={title}
      draggable={false}
      referrerPolicy="no-referrer"
      loading="lazy"
      onClick={onClick}
      onError={() => setFailedSrc(src)}
    />
  );
}
