// The platform's reduce-motion preference, asked afresh at each use. Any failure
// to read it counts as "no preference".

export const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)';

export function prefersReducedMotion(): boolean {
  try {
    return typeof matchMedia === 'function' && matchMedia(REDUCED_MOTION_QUERY).matches === true;
  } catch {
    return false;
  }
}
