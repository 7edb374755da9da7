import { afterEach, expect, test, vi } from 'vitest'
import type { Virtualizer } from '@tanstack/react-virtual'
import { measureFromObserver } from './virtual'

afterEach(() => vi.unstubAllGlobals())

// A row that must not be read: reading its height lays the page out.
function row(index: number) {
  const el = document.createElement('div')
  el.dataset.index = String(index)
  Object.defineProperty(el, 'offsetHeight', {
    get() {
      throw new Error('offsetHeight read')
    },
  })
  return el
}

function virtualizer(cached: Record<string, number>) {
  return {
    options: { horizontal: false, getItemKey: (i: number) => 'k' + i, estimateSize: () => 76 },
    indexFromElement: (el: Element) => Number((el as HTMLElement).dataset.index),
    itemSizeCache: new Map(Object.entries(cached)),
  } as unknown as Virtualizer<HTMLElement, HTMLElement>
}

test('a row is sized from the observer report, else its known size or estimate, never by reading it', () => {
  vi.stubGlobal('ResizeObserver', class {})
  const report = { borderBoxSize: [{ blockSize: 131.6, inlineSize: 600 }] } as unknown as ResizeObserverEntry
  const cases: { label: string; index: number; entry?: ResizeObserverEntry; want: number }[] = [
    { label: 'reported', index: 2, entry: report, want: 132 },
    { label: 'attached again, size known', index: 1, want: 90 },
    { label: 'new row before its report', index: 5, want: 76 },
  ]
  for (const c of cases) {
    const got = measureFromObserver(row(c.index), c.entry, virtualizer({ k1: 90 }))
    expect(got, c.label).toBe(c.want)
  }
})

test('without a resize observer the row is read', () => {
  vi.stubGlobal('ResizeObserver', undefined)
  const el = document.createElement('div')
  el.dataset.index = '0'
  Object.defineProperty(el, 'offsetHeight', { value: 48 })
  expect(measureFromObserver(el, undefined, virtualizer({}))).toBe(48)
})
