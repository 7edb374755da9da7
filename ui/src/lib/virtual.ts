import type { Virtualizer } from '@tanstack/react-virtual'

/**
 * The size of a windowed row, for `useVirtualizer`'s `measureElement`, read from
 * the resize observer's report only. The default reads `offsetHeight` as each
 * new row is attached, which makes the browser lay the page out once per row
 * while a page of rows comes in; the observer reports every row's size after
 * the one layout of the frame, before it is painted. Until its report a new row
 * counts at its last known size, else at its estimate. Without an observer (the
 * test browser) the element is read as before.
 */
export function measureFromObserver<E extends Element>(element: E, entry: ResizeObserverEntry | undefined, instance: Virtualizer<any, E>): number {
  const box = entry?.borderBoxSize?.[0]
  if (box) return Math.round(instance.options.horizontal ? box.inlineSize : box.blockSize)
  if (entry || typeof ResizeObserver === 'undefined') return (element as unknown as HTMLElement)[instance.options.horizontal ? 'offsetWidth' : 'offsetHeight']
  const index = instance.indexFromElement(element)
  return instance.itemSizeCache.get(instance.options.getItemKey(index)) ?? instance.options.estimateSize(index)
}
