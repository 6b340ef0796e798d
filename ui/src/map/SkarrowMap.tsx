// The seafloor map. It only draws and reports gestures: the controller owns every
// claim, state and flag, and decides spacing and eligibility.
//
// The camera is one CSS transform on the field; everything inside the field sits at
// fixed field coordinates, so a pan or zoom touches a single style. Only the chips,
// the drag and the founding click convert between screen and map.
//
// Of the pins, the field holds those the camera can see (pinIndex.ts), and the few the
// player is dealing with wherever they are: the own, the selected, the hovered, the
// focused and the flashing one. The set changes only when the view crosses into other
// grid cells, so most steps of a drag still re-render nothing but the camera; the pins
// stand in one box per cell, so those that come and go lay out only their cells.

import {
  forwardRef,
  memo,
  useCallback,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
  type FocusEvent as ReactFocusEvent,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
  type ReactElement,
} from 'react';
import {
  CLAIM_MIN_SPACING,
  chebyshev,
  expeditionRange,
  type Brightness,
  type ClaimState,
  type MapClaim,
} from '../engine/skarrowEngine.ts';
import { prefersReducedMotion } from '../lib/reducedMotion.ts';
import {
  DRAG_THRESHOLD,
  PAN_ANIM_MS,
  UNIT_PX,
  acceptedCentroid,
  clampZoom,
  distantLights,
  formatDistance,
  foundingSpotAt,
  panToCentre,
  twinkleDelayMs,
  type BoxSize,
  type Camera,
  type Point,
} from './mapGeometry.ts';
import type { SkarrowMapHandle } from './mapCamera.ts';
import { MAP, unitsAway } from '../text/words.ts';
import { SeafloorCanvas } from './SeafloorCanvas.tsx';
import { FLICKER_MS, dotWithGlows, glowsOf, type GlowInputs } from './glows.ts';
import { PinIndex, pointCellKey, visibleCells } from './pinIndex.ts';
import { paintMapVignette } from './vignette.ts';
import { StillCanvas } from '../lib/StillCanvas.tsx';
import { MapShadow } from './MapShadow.tsx';
import './map.css';

export type { SkarrowMapHandle };

export interface SkarrowMapProps {
  claims: readonly MapClaim[];
  loadedStates: ReadonlyMap<string, ClaimState>;
  ownClaimId?: string | null;
  selectedClaimId?: string | null;
  onSelect?: (claimId: string) => void;
  foundingMode?: boolean;
  previewPos?: { x: number; y: number } | null;
  previewOk?: boolean;
  onPickFoundingSpot?: (x: number, y: number) => void;
  previewSuggested?: boolean;
  justFounded?: boolean;
  buildPuff?: boolean;
  revealDistant?: boolean;
  flashClaimId?: string | null;
  rangeRingVisible?: boolean;
  panDisabled?: boolean;
  selectionDisabled?: boolean;
  wayfindingHidden?: boolean;
}

const CAMERA_EASE = 'cubic-bezier(.2, .7, .2, 1)';
const SPACING_RING_PX = CLAIM_MIN_SPACING * 2 * UNIT_PX;
const BLOOM_WAVES = [1, 2, 3] as const;
const PIN_SELECTOR = '.claim-pin';
const CHIP_SELECTOR = '.distant-light';
const CHIP_CLAIM_ATTR = 'data-target-claim';
/** A pin that joins the field this long after the reveal began missed its start and catches up. */
const REVEAL_SAME_FRAME_MS = 16;

interface Gesture {
  pointerId: number;
  startX: number;
  startY: number;
  keptPan: Point;
  moved: boolean;
}

const fieldPos = (x: number, y: number): CSSProperties => ({
  left: `${x * UNIT_PX}px`,
  top: `${y * UNIT_PX}px`,
});

function glideTransition(ms: number): string | undefined {
  return ms > 0 ? `transform ${ms}ms ${CAMERA_EASE}` : undefined;
}

export const SkarrowMap = forwardRef<SkarrowMapHandle, SkarrowMapProps>(function SkarrowMap(props, ref) {
  const {
    claims,
    loadedStates,
    ownClaimId = null,
    selectedClaimId = null,
    onSelect,
    foundingMode = false,
    previewPos = null,
    previewOk = false,
    onPickFoundingSpot,
    previewSuggested = false,
    justFounded = false,
    buildPuff = false,
    revealDistant = false,
    flashClaimId = null,
    rangeRingVisible = false,
    panDisabled = false,
    selectionDisabled = false,
    wayfindingHidden = false,
  } = props;

  const boxRef = useRef<HTMLDivElement>(null);
  const fieldRef = useRef<HTMLDivElement>(null);
  const gestureRef = useRef<Gesture | null>(null);
  // Outlives the release so that the click the platform sends after a drag is ignored.
  const lastGestureMovedRef = useRef(false);
  const glideTimerRef = useRef<ReturnType<typeof setTimeout> | null>(null);

  const [camera, setCamera] = useState<Camera>({ pan: { x: 0, y: 0 }, zoom: 1 });
  const [glideMs, setGlideMs] = useState(0);
  const [pressing, setPressing] = useState(false);
  const [hoveredId, setHoveredId] = useState<string | null>(null);
  const [size, setSize] = useState<BoxSize>({ width: 0, height: 0 });
  const [centredOnce, setCentredOnce] = useState(false);
  const [focusedId, setFocusedId] = useState<string | null>(null);
  // When the distant lights began to twinkle in: the canvas's glows and pins that join the
  // field later keep to this one clock.
  const [revealSince, setRevealSince] = useState<number | null>(null);
  if (revealDistant !== (revealSince !== null)) setRevealSince(revealDistant ? performance.now() : null);

  const accepted = useMemo(() => claims.filter((c) => c.accepted), [claims]);
  const pinIndex = useMemo(() => new PinIndex(accepted), [accepted]);
  const indexOf = useMemo(() => new Map(accepted.map((c, i) => [c.claimId, i])), [accepted]);
  const ownOnMap = ownClaimId !== null && indexOf.has(ownClaimId) ? ownClaimId : null;
  const glowInputs = useMemo<GlowInputs>(
    () => ({
      accepted,
      loadedStates,
      ownClaimId: ownOnMap,
      selectedClaimId,
      hoveredId,
      flashClaimId,
      revealDistant,
    }),
    [accepted, loadedStates, ownOnMap, selectedClaimId, hoveredId, flashClaimId, revealDistant],
  );
  const glows = useMemo(() => glowsOf(glowInputs), [glowInputs]);

  // Before the box is measured (and where nothing lays it out), the window bounds it.
  const viewSize =
    size.width > 0 && size.height > 0 ? size : { width: window.innerWidth, height: window.innerHeight };
  const { c0, r0, c1, r1 } = visibleCells(camera, viewSize);
  const inView = useMemo(() => pinIndex.inRange({ c0, r0, c1, r1 }), [pinIndex, c0, r0, c1, r1]);
  const shown = useMemo(() => {
    const kept = [ownOnMap, selectedClaimId, hoveredId, focusedId, flashClaimId]
      .map((id) => (id === null ? undefined : indexOf.get(id)))
      .filter((i): i is number => i !== undefined && !inView.includes(i));
    return kept.length === 0 ? inView : [...inView, ...new Set(kept)].sort((a, b) => a - b);
  }, [inView, indexOf, ownOnMap, selectedClaimId, hoveredId, focusedId, flashClaimId]);

  // A new player should open on the world's lights, not on empty water; only once per view.
  if (foundingMode && !centredOnce && accepted.length > 0) {
    const centre = acceptedCentroid(accepted);
    setCentredOnce(true);
    if (centre) setCamera((c) => ({ ...c, pan: panToCentre(centre.x, centre.y) }));
  }

  useLayoutEffect(() => {
    const el = boxRef.current;
    if (!el) return undefined;
    const measure = () => {
      const rect = el.getBoundingClientRect();
      // clientWidth leaves out the border, which is the box the chips live in; layout-less
      // hosts report 0 there, so fall back to the bounding box.
      const width = el.clientWidth || rect.width;
      const height = el.clientHeight || rect.height;
      setSize((prev) => (prev.width === width && prev.height === height ? prev : { width, height }));
    };
    measure();
    if (typeof ResizeObserver === 'function') {
      const observer = new ResizeObserver(measure);
      observer.observe(el);
      return () => observer.disconnect();
    }
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, []);

  const stopGlide = useCallback(() => {
    if (glideTimerRef.current !== null) {
      clearTimeout(glideTimerRef.current);
      glideTimerRef.current = null;
    }
    setGlideMs(0);
  }, []);

  const moveCamera = useCallback(
    (next: Camera, ms: number) => {
      stopGlide();
      setCamera(next);
      if (ms > 0 && !prefersReducedMotion()) {
        setGlideMs(ms);
        glideTimerRef.current = setTimeout(() => {
          glideTimerRef.current = null;
          setGlideMs(0);
        }, ms);
      }
    },
    [stopGlide],
  );

  useEffect(
    () => () => {
      if (glideTimerRef.current !== null) clearTimeout(glideTimerRef.current);
    },
    [],
  );

  useImperativeHandle(
    ref,
    () => ({
      flyTo(mapX, mapY, zoom, ms) {
        moveCamera({ pan: panToCentre(mapX, mapY), zoom: clampZoom(zoom) }, ms);
      },
    }),
    [moveCamera],
  );

  const chips = useMemo(
    () => (wayfindingHidden ? [] : distantLights(claims, ownClaimId, camera, size)),
    [wayfindingHidden, claims, ownClaimId, camera, size],
  );

  const endGesture = (pointerId: number) => {
    const g = gestureRef.current;
    if (!g || g.pointerId !== pointerId) return;
    lastGestureMovedRef.current = g.moved;
    gestureRef.current = null;
    setPressing(false);
  };

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button > 0) return;
    // Even a press that cannot pan starts a new gesture, so an older drag cannot swallow its click.
    lastGestureMovedRef.current = false;
    if (panDisabled) return;
    // Capture on the pressed button itself: the click then still lands on that pin or chip.
    const target = e.target instanceof Element ? e.target : null;
    const captor = target?.closest(`${PIN_SELECTOR}, ${CHIP_SELECTOR}`) ?? e.currentTarget;
    try {
      if (typeof captor.setPointerCapture === 'function') captor.setPointerCapture(e.pointerId);
    } catch {
      // A pointer that is already gone cannot be captured; the gesture still works without.
    }
    stopGlide();
    gestureRef.current = {
      pointerId: e.pointerId,
      startX: e.clientX,
      startY: e.clientY,
      keptPan: camera.pan,
      moved: false,
    };
    setPressing(true);
  };

  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const g = gestureRef.current;
    if (!g || g.pointerId !== e.pointerId) return;
    const dx = e.clientX - g.startX;
    const dy = e.clientY - g.startY;
    if (Math.abs(dx) > DRAG_THRESHOLD || Math.abs(dy) > DRAG_THRESHOLD) g.moved = true;
    const { keptPan } = g;
    setCamera((c) => ({ ...c, pan: { x: keptPan.x + dx / c.zoom, y: keptPan.y + dy / c.zoom } }));
  };

  const onPointerEnd = (e: ReactPointerEvent<HTMLDivElement>) => endGesture(e.pointerId);

  const onPointerLeave = (e: ReactPointerEvent<HTMLDivElement>) => {
    endGesture(e.pointerId);
    setHoveredId(null);
  };

  // Keyboard activation is never the tail of a drag.
  const onKeyDown = () => {
    lastGestureMovedRef.current = false;
  };

  // A focused pin stays in the field when the camera leaves it, so focus is never lost.
  const onFocus = (e: ReactFocusEvent<HTMLDivElement>) => {
    const pin = e.target instanceof Element ? e.target.closest(PIN_SELECTOR) : null;
    setFocusedId(pin?.getAttribute('data-claim-id') ?? null);
  };
  const onBlur = () => setFocusedId(null);

  const onClick = (e: ReactMouseEvent<HTMLDivElement>) => {
    const target = e.target instanceof Element ? e.target : null;
    const chip = target?.closest(CHIP_SELECTOR);
    if (chip) {
      // Unlike a pin, a chip answers even the click that ends a drag.
      const claim = chips.find((l) => l.claim.claimId === chip.getAttribute(CHIP_CLAIM_ATTR))?.claim;
      if (claim)
        moveCamera({ pan: panToCentre(claim.header.x, claim.header.y), zoom: camera.zoom }, PAN_ANIM_MS);
      return;
    }
    const pin = target?.closest(PIN_SELECTOR);
    if (pin) {
      const id = pin.getAttribute('data-claim-id');
      if (id !== null && !lastGestureMovedRef.current && !selectionDisabled) onSelect?.(id);
      return;
    }
    if (!foundingMode || !onPickFoundingSpot || lastGestureMovedRef.current) return;
    const box = e.currentTarget;
    const rect = box.getBoundingClientRect();
    const spot = foundingSpotAt(
      e.clientX - rect.left - box.clientLeft,
      e.clientY - rect.top - box.clientTop,
      camera,
      { width: box.clientWidth || rect.width, height: box.clientHeight || rect.height },
    );
    onPickFoundingSpot(spot.x, spot.y);
  };

  const { pan, zoom } = camera;
  const glide = glideTransition(glideMs);
  const fieldStyle: CSSProperties = {
    transform: `translate(${pan.x * zoom}px, ${pan.y * zoom}px) scale(${zoom})`,
    transition: glide,
  };
  const boxClass = ['skarrow-map', foundingMode && 'founding', pressing && 'pressing']
    .filter(Boolean)
    .join(' ');

  return (
    <div className="skarrow-map-frame">
      <MapShadow boxRef={boxRef} />
      <div
        ref={boxRef}
        className={boxClass}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerEnd}
        onPointerCancel={onPointerEnd}
        onPointerLeave={onPointerLeave}
        onKeyDown={onKeyDown}
        onFocus={onFocus}
        onBlur={onBlur}
        onClick={onClick}
      >
        <SeafloorCanvas
          glows={glows}
          fieldRef={fieldRef}
          camera={camera}
          gliding={glideMs > 0}
          size={size}
          revealSince={revealSince}
          pinSet={shown}
        />
        <div ref={fieldRef} className="skarrow-map-field" style={fieldStyle}>
          <FieldLayer
            accepted={accepted}
            shown={shown}
            revealSince={revealSince}
            glowInputs={glowInputs}
            foundingMode={foundingMode}
            justFounded={justFounded}
            buildPuff={buildPuff}
            rangeRingVisible={rangeRingVisible}
            selectionDisabled={selectionDisabled}
            onHover={setHoveredId}
          />
          <OverLayer
            accepted={accepted}
            loadedStates={loadedStates}
            ownClaimId={ownOnMap}
            foundingMode={foundingMode}
            previewPos={previewPos}
            previewOk={previewOk}
            previewSuggested={previewSuggested}
            hoveredId={hoveredId}
          />
        </div>
        <StillCanvas className="map-vignette" paint={paintMapVignette} />
        <div className="skarrow-map-hint">{MAP.hint(foundingMode)}</div>
        {chips.map(({ claim, distance, pos }, i) => (
          <button
            key={claim.claimId}
            type="button"
            className={revealDistant ? 'distant-light twinkle' : 'distant-light'}
            {...{ [CHIP_CLAIM_ATTR]: claim.claimId }}
            title={MAP.distantLight(claim.header.name, formatDistance(distance))}
            style={{
              left: `${pos.x}px`,
              top: `${pos.y}px`,
              animationDelay: revealDistant ? `${twinkleDelayMs(i)}ms` : undefined,
            }}
          >
            <span className="distant-light-dot" aria-hidden="true" />
            <span className="distant-light-name">{claim.header.name}</span>
          </button>
        ))}
      </div>
    </div>
  );
});

interface FieldLayerProps {
  accepted: readonly MapClaim[];
  /** Indices into `accepted`, ascending: the pins the field holds. */
  shown: readonly number[];
  revealSince: number | null;
  glowInputs: GlowInputs;
  foundingMode: boolean;
  justFounded: boolean;
  buildPuff: boolean;
  rangeRingVisible: boolean;
  selectionDisabled: boolean;
  onHover: (update: (current: string | null) => string | null) => void;
}

// The field's rings and pins. It takes no camera input, so a drag re-renders it only when
// the pins it holds change.
const FieldLayer = memo(function FieldLayer({
  accepted,
  shown,
  revealSince,
  glowInputs,
  foundingMode,
  justFounded,
  buildPuff,
  rangeRingVisible,
  selectionDisabled,
  onHover,
}: FieldLayerProps) {
  const { loadedStates, ownClaimId, selectedClaimId, flashClaimId, revealDistant } = glowInputs;
  const ownIndex = ownClaimId === null ? -1 : accepted.findIndex((c) => c.claimId === ownClaimId);
  const own = ownIndex < 0 ? undefined : accepted[ownIndex];
  const ownState = own ? loadedStates.get(own.claimId) : undefined;

  const pins = shown.map((index) => {
    const claim = accepted[index]!;
    const { claimId } = claim;
    const isOwn = index === ownIndex;
    const brightness = loadedStates.get(claimId)?.brightness;
    // The stagger counts the other accepted claims in map order, seen or not.
    const otherIndex = ownIndex >= 0 && ownIndex < index ? index - 1 : index;
    return (
      <Pin
        key={claimId}
        claim={claim}
        brightness={brightness}
        isOwn={isOwn}
        selected={claimId === selectedClaimId}
        glowDot={dotWithGlows(claimId, brightness, glowInputs)}
        twinkleDelayMs={revealDistant && !isOwn ? twinkleDelayMs(otherIndex) : undefined}
        revealSince={revealSince}
        flash={claimId === flashClaimId}
        locked={selectionDisabled}
        bloom={isOwn && justFounded}
        puff={isOwn && buildPuff}
        onHover={onHover}
      />
    );
  });

  const cellsOfPins = groupByCell(accepted, shown, pins);

  // Drawn whenever it could show, so that its opacity eases in and out instead of popping.
  const rangePx = own && ownState ? expeditionRange(ownState) * 2 * UNIT_PX : 0;

  return (
    <>
      <div className="origin-mark" aria-hidden="true" />
      {foundingMode &&
        shown.map((index) => {
          const c = accepted[index]!;
          return (
            <div
              key={c.claimId}
              className="spacing-ring"
              aria-hidden="true"
              style={{ ...fieldPos(c.header.x, c.header.y), width: SPACING_RING_PX, height: SPACING_RING_PX }}
            />
          );
        })}
      {own && rangePx > 0 && (
        <div
          className={`range-ring${rangeRingVisible ? ' shown' : ''}`}
          aria-hidden="true"
          style={{ ...fieldPos(own.header.x, own.header.y), width: rangePx, height: rangePx }}
        />
      )}
      {cellsOfPins}
    </>
  );
});

/**
 * The pins by the grid cell of their point, in the order of each cell's first pin and then
 * map order. Each cell lays out its own pins, so a pin that comes or goes lays out only its
 * cell's few rather than every pin of the field (thousands when zoomed out).
 */
function groupByCell(
  accepted: readonly MapClaim[],
  shown: readonly number[],
  pins: readonly ReactElement[],
): ReactElement[] {
  const groups = new Map<string, ReactElement[]>();
  shown.forEach((index, i) => {
    const key = pointCellKey(accepted[index]!);
    const group = groups.get(key);
    if (group) group.push(pins[i]!);
    else groups.set(key, [pins[i]!]);
  });
  return [...groups].map(([key, members]) => (
    <div key={key} className="pin-cell">
      {members}
    </div>
  ));
}

interface PinProps {
  claim: MapClaim;
  brightness: Brightness | undefined;
  isOwn: boolean;
  selected: boolean;
  /** Its dim dot is drawn on the seafloor canvas instead (glows.ts). */
  glowDot: boolean;
  /** Its twinkle-in delay while the distant lights are revealed. */
  twinkleDelayMs: number | undefined;
  revealSince: number | null;
  flash: boolean;
  locked: boolean;
  bloom: boolean;
  puff: boolean;
  onHover: (update: (current: string | null) => string | null) => void;
}

// One lantern pin. Pins come and go as the camera moves; one that stays keeps its element
// and renders again only when its own look changes.
const Pin = memo(function Pin({
  claim,
  brightness,
  isOwn,
  selected,
  glowDot,
  twinkleDelayMs: delay,
  revealSince,
  flash,
  locked,
  bloom,
  puff,
  onHover,
}: PinProps) {
  const { claimId, header } = claim;
  // Animations run from when an element first shows them; these start at the pin's arrival.
  const [arrivedAt] = useState(() => performance.now());
  const twinkle = delay !== undefined;
  // A pin arriving while the lights twinkle in (the camera moved meanwhile) joins the
  // others' timeline instead of starting its own.
  const lateMs =
    revealSince !== null && arrivedAt - revealSince > REVEAL_SAME_FRAME_MS ? arrivedAt - revealSince : 0;
  const className = [
    'claim-pin',
    brightness ? brightness.toLowerCase() : 'neutral',
    isOwn && 'own',
    selected && 'selected',
    glowDot && 'glow-dot',
    twinkle && 'twinkle',
    flash && 'flash',
    locked && 'locked',
  ]
    .filter(Boolean)
    .join(' ');
  // A dim dot that its pin draws flickers in step with the ones on the glow canvas.
  const dotStyle: CSSProperties | undefined =
    brightness === 'DIM' && !glowDot
      ? { animationDelay: `${-Math.round(performance.now() % FLICKER_MS)}ms` }
      : undefined;
  return (
    <button
      type="button"
      className={className}
      data-claim-id={claimId}
      title={MAP.pin(header.name, header.x, header.y)}
      aria-disabled={locked || undefined}
      style={{
        ...fieldPos(header.x, header.y),
        animationDelay: twinkle ? `${Math.round(delay - lateMs)}ms` : undefined,
      }}
      onPointerEnter={() => onHover(() => claimId)}
      onPointerLeave={() => onHover((current) => (current === claimId ? null : current))}
    >
      <span className="pin-mark">
        {bloom &&
          BLOOM_WAVES.map((n) => <span key={n} className={`pin-wave bloom b${n}`} aria-hidden="true" />)}
        {puff && <span className="pin-wave puff" aria-hidden="true" />}
        <span className="pin-dot" style={dotStyle} />
        {isOwn && <span className="pin-own-ring" aria-hidden="true" />}
      </span>
      <span className="pin-label">{header.name}</span>
    </button>
  );
});

interface OverLayerProps {
  accepted: readonly MapClaim[];
  loadedStates: ReadonlyMap<string, ClaimState>;
  ownClaimId: string | null;
  foundingMode: boolean;
  previewPos: Point | null;
  previewOk: boolean;
  previewSuggested: boolean;
  hoveredId: string | null;
}

// What lies over the pins: the founding candidate, then the tooltip.
const OverLayer = memo(function OverLayer({
  accepted,
  loadedStates,
  ownClaimId,
  foundingMode,
  previewPos,
  previewOk,
  previewSuggested,
  hoveredId,
}: OverLayerProps) {
  const own = ownClaimId === null ? undefined : accepted.find((c) => c.claimId === ownClaimId);
  const hovered = hoveredId === null ? undefined : accepted.find((c) => c.claimId === hoveredId);

  let tooltip = null;
  if (hovered) {
    const state = loadedStates.get(hovered.claimId);
    const away =
      own && own.claimId !== hovered.claimId
        ? unitsAway(chebyshev(own.header.x, own.header.y, hovered.header.x, hovered.header.y))
        : '';
    tooltip = (
      <div
        className="claim-tooltip"
        aria-hidden="true"
        key={hovered.claimId}
        style={fieldPos(hovered.header.x, hovered.header.y)}
      >
        <div className="claim-tooltip-name">{hovered.header.name}</div>
        <div className="claim-tooltip-meta">
          {state ? state.brightness.toLowerCase() : MAP.unknownTier}
          {away}
        </div>
      </div>
    );
  }

  return (
    <>
      {foundingMode && previewPos && (
        <div
          className={`found-candidate ${previewOk ? 'ok' : 'blocked'}`}
          aria-hidden="true"
          style={fieldPos(previewPos.x, previewPos.y)}
        >
          <div className="found-candidate-ring" style={{ width: SPACING_RING_PX, height: SPACING_RING_PX }} />
          <div className="found-candidate-marker" />
          {previewSuggested && previewOk && <div className="found-candidate-pulse" />}
        </div>
      )}
      {tooltip}
    </>
  );
});
