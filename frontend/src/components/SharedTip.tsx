import {
  cloneElement,
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type FocusEvent,
  type MouseEvent,
  type ReactElement,
  type ReactNode,
} from 'react';
import { Tooltip } from 'antd';
import type { TooltipRef } from 'antd/es/tooltip';

// One antd Tooltip for the many small tips of lists (badges, marks, row buttons). A closed
// antd Tooltip holds about a hundred React hooks, so a page of results or a long task list with
// one per badge kept megabytes alive; this one moves to whatever element asks for it. The
// element keeps its place in the tree (nothing is drawn anew under the pointer or the focus),
// and is described by the tip while it shows.

const TIP_ID = 'shared-tip';
const OPEN_DELAY = 100; // ms, as antd's tooltips wait
const CLOSE_DELAY = 100;
const WATCH_EVERY = 300; // ms: an open tip whose element went away or was left closes

interface Shown {
  el: HTMLElement;
  title: ReactNode;
  rect: DOMRect;
}

interface TipApi {
  show: (el: HTMLElement, title: ReactNode, at: number) => void;
  hide: (el: HTMLElement, at: number) => void;
}

const TipContext = createContext<TipApi | null>(null);

function describe(el: HTMLElement | undefined, on: boolean) {
  if (!el) return;
  if (on) el.setAttribute('aria-describedby', TIP_ID);
  else if (el.getAttribute('aria-describedby') === TIP_ID) el.removeAttribute('aria-describedby');
}

export function TipProvider({ children }: { children: ReactNode }) {
  const [shown, setShown] = useState<Shown | null>(null);
  const current = useRef<Shown | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const tip = useRef<TooltipRef>(null);
  // The last title stays while the tip fades out.
  const lastTitle = useRef<ReactNode>(null);
  if (shown) lastTitle.current = shown.title;

  const set = useCallback((next: Shown | null) => {
    if (current.current?.el !== next?.el) describe(current.current?.el, false);
    describe(next?.el, true);
    current.current = next;
    setShown(next);
  }, []);

  const api = useMemo<TipApi>(
    () => ({
      show: (el, title, at) => {
        clearTimeout(timer.current);
        const now = () => set({ el, title, rect: el.getBoundingClientRect() });
        // Without a wait (the keyboard's focus), the description is there before it is read.
        if (at === 0) now();
        else timer.current = setTimeout(now, at);
      },
      hide: (el, at) => {
        clearTimeout(timer.current);
        if (current.current?.el !== el) return;
        if (at === 0) set(null);
        else timer.current = setTimeout(() => set(null), at);
      },
    }),
    [set],
  );

  // No event says that an element was removed, or moved by a scroll: look while open.
  useEffect(() => {
    if (!shown) return;
    tip.current?.forceAlign();
    const id = setInterval(() => {
      const el = shown.el;
      const r = el.isConnected ? el.getBoundingClientRect() : null;
      const held = el.matches(':hover') || el.matches(':focus-visible');
      if (!r || !held || r.top !== shown.rect.top || r.left !== shown.rect.left) set(null);
    }, WATCH_EVERY);
    return () => clearInterval(id);
  }, [shown, set]);

  useEffect(() => () => clearTimeout(timer.current), []);

  const r = shown?.rect;
  return (
    <TipContext.Provider value={api}>
      {children}
      <Tooltip
        ref={tip}
        id={TIP_ID}
        open={Boolean(shown)}
        title={lastTitle.current}
        styles={{ body: { whiteSpace: 'pre-line' } }}
      >
        <span
          aria-hidden
          className="shared-tip-anchor"
          style={r ? { left: r.left, top: r.top, width: r.width, height: r.height } : undefined}
        />
      </Tooltip>
    </TipContext.Provider>
  );
}

type Child = ReactElement<{
  onMouseEnter?: (e: MouseEvent<HTMLElement>) => void;
  onMouseLeave?: (e: MouseEvent<HTMLElement>) => void;
  onFocus?: (e: FocusEvent<HTMLElement>) => void;
  onBlur?: (e: FocusEvent<HTMLElement>) => void;
}>;

// Gives its one child the shared tip: on hover, and with `focus` also while it has the
// keyboard's focus. Without a TipProvider above (a page rendered to text), the child alone.
export function Tip({ title, focus = false, children }: { title: ReactNode; focus?: boolean; children: Child }) {
  const api = useContext(TipContext);
  if (!api) return children;
  const own = children.props;
  return cloneElement(children, {
    onMouseEnter: (e: MouseEvent<HTMLElement>) => {
      own.onMouseEnter?.(e);
      api.show(e.currentTarget, title, OPEN_DELAY);
    },
    onMouseLeave: (e: MouseEvent<HTMLElement>) => {
      own.onMouseLeave?.(e);
      api.hide(e.currentTarget, CLOSE_DELAY);
    },
    onFocus: (e: FocusEvent<HTMLElement>) => {
      own.onFocus?.(e);
      if (focus && e.currentTarget.matches(':focus-visible')) api.show(e.currentTarget, title, 0);
    },
    onBlur: (e: FocusEvent<HTMLElement>) => {
      own.onBlur?.(e);
      if (focus) api.hide(e.currentTarget, 0);
    },
  });
}
