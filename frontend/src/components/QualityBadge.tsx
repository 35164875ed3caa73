import { forwardRef, type HTMLAttributes } from 'react';
import { qualityClass } from './quality';

interface Props extends HTMLAttributes<HTMLSpanElement> {
  quality: string;
}

// Forwards its ref and handlers so a tooltip can wrap it directly.
export const QualityBadge = forwardRef<HTMLSpanElement, Props>(function QualityBadge(
  { quality, onClick, className, ...rest },
  ref,
) {
  return (
    <span
      {...rest}
      ref={ref}
      className={`quality-badge ${qualityClass(quality)}${onClick ? ' quality-badge-clickable' : ''}${
        className ? ` ${className}` : ''
      }`}
      onClick={onClick}
    >
      {quality.toUpperCase()}
    </span>
  );
});
