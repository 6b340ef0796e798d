// A picture that does not move, painted once on a canvas of its element's size and again only
// when that size (or the window's, which `vw` lengths follow) changes.
//
// Where the web view renders in software (WebKitGTK without a GPU), every frame repaints all
// that lies under what changed: a large blurred shadow or gradient costs its blur anew each
// time, where a canvas holding the same picture is copied.

import { useLayoutEffect, useRef } from 'react';
import type { StillPainter } from './stillPaint.ts';

export function StillCanvas({ className, paint }: { className: string; paint: StillPainter }) {
  const ref = useRef<HTMLCanvasElement>(null);

  useLayoutEffect(() => {
    const canvas = ref.current;
    if (!canvas) return undefined;
    let painted = '';
    const repaint = () => {
      const dpr = window.devicePixelRatio || 1;
      const rect = canvas.getBoundingClientRect();
      const width = Math.round(rect.width * dpr);
      const height = Math.round(rect.height * dpr);
      const key = `${width}x${height}/${window.innerWidth}@${dpr}`;
      if (key === painted || width === 0 || height === 0) return;
      const ctx = canvas.getContext('2d');
      if (!ctx) return;
      painted = key;
      canvas.width = width;
      canvas.height = height;
      paint(ctx, width, height, dpr);
    };
    repaint();
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(repaint) : undefined;
    observer?.observe(canvas);
    window.addEventListener('resize', repaint);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', repaint);
    };
  }, [paint]);

  return <canvas ref={ref} className={className} aria-hidden="true" />;
}
