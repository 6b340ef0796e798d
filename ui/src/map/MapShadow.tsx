// The map box's outer shadows (0 0 70px #58d6c812 and 0 30px 90px #0000008c of its rounded
// border box), painted once per size on a canvas around the box: as a box-shadow the page
// blurred them anew at every frame the map drew, since they belong to the box it repaints.
//
// The canvas reaches as far as the shadows do, but never past the page's own box to the right
// or below (the shadows there would be off the page anyway), so it never widens or lengthens
// the page the way a painted shadow does not either.

import { useLayoutEffect, useRef, type RefObject } from 'react';
import { SHADOW_REACH_PX, paintMapShadows } from './mapShadows.ts';

interface Reach {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export function MapShadow({ boxRef }: { boxRef: RefObject<HTMLDivElement | null> }) {
  const ref = useRef<HTMLCanvasElement>(null);

  useLayoutEffect(() => {
    const canvas = ref.current;
    const box = boxRef.current;
    if (!canvas || !box) return undefined;
    let painted = '';
    const repaint = () => {
      const rect = box.getBoundingClientRect();
      const page = document.documentElement;
      const pageRect = page.getBoundingClientRect();
      const reach: Reach = {
        left: SHADOW_REACH_PX,
        top: SHADOW_REACH_PX,
        right: Math.max(0, Math.min(SHADOW_REACH_PX, Math.floor(page.clientWidth - rect.right))),
        bottom: Math.max(0, Math.min(SHADOW_REACH_PX, Math.floor(pageRect.bottom - rect.bottom))),
      };
      const dpr = window.devicePixelRatio || 1;
      const key = `${rect.width}x${rect.height}/${reach.right},${reach.bottom}@${dpr}`;
      if (key === painted || rect.width === 0 || rect.height === 0) return;
      const ctx = canvas.getContext('2d');
      if (!ctx) return;
      painted = key;
      const width = rect.width + reach.left + reach.right;
      const height = rect.height + reach.top + reach.bottom;
      Object.assign(canvas.style, {
        left: `${-reach.left}px`,
        top: `${-reach.top}px`,
        width: `${width}px`,
        height: `${height}px`,
      });
      canvas.width = Math.round(width * dpr);
      canvas.height = Math.round(height * dpr);
      paintMapShadows(
        ctx,
        { x: reach.left * dpr, y: reach.top * dpr },
        { width: rect.width * dpr, height: rect.height * dpr },
        dpr,
      );
    };
    repaint();
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(repaint) : undefined;
    observer?.observe(box);
    observer?.observe(document.documentElement);
    window.addEventListener('resize', repaint);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', repaint);
    };
  }, [boxRef]);

  return <canvas ref={ref} className="skarrow-map-shadow" aria-hidden="true" />;
}
