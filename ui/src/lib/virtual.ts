import { useCallback, useLayoutEffect, useMemo, useRef, type RefObject } from 'react'
import { useVirtualizer, type Virtualizer } from '@tanstack/react-virtual'
import { useOffsetInPage } from './hooks'

/**
 * The size of a windowed row, for `useVirtualizer`'s `measureElement`, read from
 * the resize observer's report only. The default reads `offsetHeight` as each
 * new row is attached, which makes the browser lay the page out once per row
 * while a page of rows comes in; the observer reports every row's size after
 * the one layout of the frame, before it is painted. Until its report a new row
 * counts at its last known size, else at its estimate. Without an observer (the
 * test browser) the element is read as before.
 */
export function measureFromObserver<S extends Element | Window, E extends Element>(element: E, entry: ResizeObserverEntry | undefined, instance: Virtualizer<S, E>): number {
  const box = entry?.borderBoxSize?.[0]
  if (box) return Math.round(instance.options.horizontal ? box.inlineSize : box.blockSize)
  if (entry || typeof ResizeObserver === 'undefined') return (element as unknown as HTMLElement)[instance.options.horizontal ? 'offsetWidth' : 'offsetHeight']
  const index = instance.indexFromElement(element)
  return instance.itemSizeCache.get(instance.options.getItemKey(index)) ?? instance.options.estimateSize(index)
}

type Placing = { kind: 'end' } | { kind: 'keep'; key: string; delta: number } | { kind: 'focus'; key: string } | null

export interface Placer {
  /** After the next change of the rows: the last row at the bottom of the view. */
  toEnd(): void
  /** After the next change: the row with this key a third of the view's height from the top. */
  focus(key: string): void
  /** After the next change: the first row in view that has a key by `anchorOf` stays where it stands now, whatever came above it. */
  keepFirstInView(anchorOf: (index: number) => string | undefined): void
  /** Whether the view's bottom is less than px away from the end. */
  nearEnd(px: number): boolean
}

/**
 * Where a windowed list's scroller stands after its rows change, asked for
 * before the change and applied in the layout effect that follows it, so the
 * reader never sees the rows at the wrong place. `rows` is the list the
 * virtualiser was handed; `indexOf` finds a row's index by its key in it.
 */
export function usePlacer<S extends HTMLElement>(
  virtual: Virtualizer<S, Element>,
  scroller: RefObject<S | null>,
  rows: readonly unknown[],
  indexOf: (key: string) => number | undefined,
): Placer {
  const placing = useRef<Placing>(null)
  useLayoutEffect(() => {
    const p = placing.current
    const el = scroller.current
    if (!p || !el || rows.length === 0) return
    placing.current = null
    if (p.kind === 'end') {
      virtual.scrollToIndex(rows.length - 1, { align: 'end' })
      return
    }
    const i = indexOf(p.key)
    const start = i === undefined ? undefined : virtual.measurementsCache[i]?.start
    if (start === undefined) return
    virtual.scrollToOffset(p.kind === 'keep' ? start + p.delta : Math.max(0, start - el.clientHeight / 3))
  }, [rows, indexOf, virtual, scroller])

  return useMemo<Placer>(
    () => ({
      toEnd: () => void (placing.current = { kind: 'end' }),
      focus: (key) => void (placing.current = { kind: 'focus', key }),
      keepFirstInView: (anchorOf) => {
        const el = scroller.current
        const first = el ? virtual.getVirtualItems().find((v) => v.end > el.scrollTop && anchorOf(v.index) !== undefined) : undefined
        placing.current = first && el ? { kind: 'keep', key: anchorOf(first.index)!, delta: el.scrollTop - first.start } : null
      },
      nearEnd: (px) => {
        const el = scroller.current
        return !!el && el.scrollHeight - el.scrollTop - el.clientHeight < px
      },
    }),
    [virtual, scroller],
  )
}

/**
 * A list of rows windowed on the scrolling page (#page) rather than a box of
 * its own: target is the element that holds the rows, whose distance from the
 * page's top is the rows' offset (margin, to take off each row's start).
 */
export function usePageRows<T, E extends HTMLElement>(
  target: RefObject<E | null>,
  rows: readonly T[],
  keyOf: (row: T) => string | number,
  options: { estimate: number; overscan: number },
): { virtual: Virtualizer<HTMLElement, Element>; margin: number } {
  const margin = useOffsetInPage(target)
  // A new key function makes the list lay out every row again.
  const getItemKey = useCallback((i: number) => keyOf(rows[i]!), [rows, keyOf])
  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => document.getElementById('page'),
    estimateSize: () => options.estimate,
    overscan: options.overscan,
    scrollMargin: margin,
    getItemKey,
    measureElement: measureFromObserver,
    initialRect: { width: 1000, height: 900 },
  })
  return { virtual, margin }
}
