// The map view's camera as its owner drives it: the controller holds the
// mounted map's handle and the guided descent moves the camera through it.

export interface SkarrowMapHandle {
  /** Centres map position (x, y) at `zoom`, gliding for `ms` (at once for 0 or under reduced motion). */
  flyTo(mapX: number, mapY: number, zoom: number, ms: number): void;
}
