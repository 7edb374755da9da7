import { useRef, type KeyboardEvent, type PointerEvent } from 'react'
import { ChevronLeft, ChevronRight } from 'lucide-react'

export interface SplitLimits {
  min: number
  max: number
  /** A width below this folds the pane. */
  foldBelow: number
}

export type SplitChange = { fold: true } | { fold: false; width: number }

/** A drag counts once the pointer has gone more than this from where it was pressed. */
export const dragSlop = 3

/** What a moved drag to startWidth + travel does. */
export function splitterDrag(startWidth: number, travel: number, limits: SplitLimits): SplitChange {
  const w = startWidth + travel
  if (w < limits.foldBelow) return { fold: true }
  return { fold: false, width: Math.round(Math.min(limits.max, Math.max(limits.min, w))) }
}

/** What an arrow key does; null for nothing. */
export function splitterKey(key: string, width: number, folded: boolean, limits: SplitLimits): SplitChange | null {
  if (folded) return key === 'ArrowRight' ? { fold: false, width } : null
  const step = key === 'ArrowRight' ? 24 : key === 'ArrowLeft' ? -24 : 0
  if (step === 0) return null
  const w = width + step
  if (w < limits.foldBelow) return { fold: true }
  return { fold: false, width: Math.min(limits.max, Math.max(limits.min, w)) }
}

export interface PaneSplitterProps extends SplitLimits {
  label: string
  width: number
  folded: boolean
  onWidth: (w: number) => void
  onFold: (folded: boolean) => void
  className?: string
}

/** The draggable edge of a pane: a focusable separator with a fold arrow. */
export function PaneSplitter({ label, width, folded, min, max, foldBelow, onWidth, onFold, className }: PaneSplitterProps) {
  const drag = useRef<{ x: number; start: number; onArrow: boolean; moved: boolean; folded: boolean } | null>(null)
  const limits = { min, max, foldBelow }

  const apply = (c: SplitChange, wasFolded: boolean) => {
    if (c.fold) {
      if (!wasFolded) onFold(true)
      return
    }
    if (wasFolded) onFold(false)
    onWidth(c.width)
  }

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return
    e.currentTarget.setPointerCapture(e.pointerId)
    const onArrow = (e.target as HTMLElement).closest('button') !== null
    drag.current = { x: e.clientX, start: folded ? 0 : width, onArrow, moved: false, folded }
    document.body.classList.add('dragging-split')
    e.preventDefault()
  }
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current
    if (!d) return
    const travel = e.clientX - d.x
    if (!d.moved && Math.abs(travel) <= dragSlop) return
    d.moved = true
    const c = splitterDrag(d.start, travel, limits)
    apply(c, d.folded)
    d.folded = c.fold
  }
  const onPointerUp = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current
    drag.current = null
    document.body.classList.remove('dragging-split')
    if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId)
    if (d && d.onArrow && !d.moved) onFold(!folded)
  }
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault()
      onFold(!folded)
      return
    }
    const c = splitterKey(e.key, width, folded, limits)
    if (!c) return
    e.preventDefault()
    apply(c, folded)
  }

  const lower = label.toLowerCase()
  // The arrow sits beside the separator, not inside it: a control never holds another.
  return (
    <div
      className={'splitter' + (className ? ' ' + className : '')}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
    >
      <div
        className="splitter-handle"
        role="separator"
        aria-orientation="vertical"
        aria-label={label}
        aria-valuenow={folded ? 0 : width}
        aria-valuemin={0}
        aria-valuemax={max}
        tabIndex={0}
        onKeyDown={onKeyDown}
      />
      <button type="button" tabIndex={-1} className="splitter-arrow" aria-label={(folded ? 'Show ' : 'Fold ') + lower} title={folded ? 'Show' : 'Fold away'}>
        {folded ? <ChevronRight aria-hidden size={14} /> : <ChevronLeft aria-hidden size={14} />}
      </button>
    </div>
  )
}
