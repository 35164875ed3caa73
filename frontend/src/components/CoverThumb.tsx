import { useState, type KeyboardEvent, type MouseEvent } from 'react';
import { pressable } from '../shared/a11y';
import { placeholderFontSize } from './quality';

interface Props {
  src?: string;
  size?: number;
  // A cover that does something is a button, reached by the keyboard and named by label.
  onClick?: (e: MouseEvent<HTMLElement> | KeyboardEvent<HTMLElement>) => void;
  label?: string;
  title?: string;
}

// A square cover; the note placeholder stands in when there is no picture or it fails to load.
// The note is drawn by CSS so that a row's text stays the song's own text.
export function CoverThumb({ src, size = 44, onClick, label, title }: Props) {
  const [failedSrc, setFailedSrc] = useState<string | null>(null);
  const box = { width: size, height: size, minWidth: size };
  const className = `cover-thumb${onClick ? ' cover-thumb-clickable' : ''}`;
  const press = onClick ? pressable(onClick, label) : {};
  if (!src || failedSrc === src) {
    return (
      <div
        className={`${className} cover-placeholder`}
        style={{ ...box, fontSize: placeholderFontSize(size) }}
        {...press}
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
      {...press}
      title={title}
      draggable={false}
      referrerPolicy="no-referrer"
      loading="lazy"
      onError={() => setFailedSrc(src)}
    />
  );
}
