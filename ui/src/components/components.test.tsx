import { describe, expect, test, vi } from 'vitest'
import { render, screen, fireEvent, cleanup } from '@testing-library/react'
import { MemoryRouter } from 'react-router'
import type { ApiMsg } from '../api/types'
import { PageErrorBoundary } from '../shell/PageErrorBoundary'
import { ribbonGeometry, ribbonLabel } from './ActivityRibbon'
import { lightboxOver, mediaLayout } from './Media'
import { messagePieces } from './MessageText'
import { splitterDrag, splitterKey } from './PaneSplitter'
import { isolatedParts } from './Sentence'

const day = (y: number, m: number, d: number) => new Date(y, m - 1, d).getTime()

describe('ActivityRibbon geometry', () => {
  test('bars sit at their day, scaled by the square root of their share', () => {
    const days: [number, number][] = [
      [day(2024, 1, 1), 100],
      [day(2024, 1, 3), 25],
      [day(2024, 1, 10), 1],
    ]
    const { bars, span } = ribbonGeometry(days, 96, false)
    expect(span).toBe(10)
    expect(bars.map((b) => b.x + b.w / 2)).toEqual([50, 250, 950])
    expect(bars[0]!.w).toBeCloseTo(9) // min(9, 100 × 0.72)
    const want = [92, 46, 9.2]
    bars.forEach((b, i) => expect(b.h).toBeCloseTo(want[i]!))
    expect(bars[0]!.r).toBe(1.5)
  })

  test('thin bars on a long span, a 2-unit floor for tiny days, hit areas wider than the bar', () => {
    const first = day(2020, 1, 1)
    const last = day(2024, 12, 31)
    const { bars, span } = ribbonGeometry([[first, 10000], [last, 1]], 96, false)
    expect(span).toBe(1827)
    expect(bars[0]!.w).toBe(1.2)
    expect(bars[0]!.r).toBeCloseTo(0.6)
    expect(bars[1]!.h).toBe(2)
    expect(bars[0]!.hitW).toBeCloseTo(3.2)
  })

  test('one day alone fills its slot', () => {
    const { bars, span } = ribbonGeometry([[day(2024, 5, 5), 3]], 96, false)
    expect(span).toBe(1)
    expect(bars[0]!.x + bars[0]!.w / 2).toBe(500)
  })

  test.each([
    ['three months, all labelled, year only first', day(2024, 1, 15), day(2024, 4, 2), false, ['February 2024', 'March', 'April']],
    ['24 months wide: every 3rd', day(2022, 1, 15), day(2024, 1, 20), false, ['February 2022', 'May', 'August', 'November', 'February', 'May', 'August', 'November']],
    ['24 months narrow: every 6th, year on each', day(2022, 1, 15), day(2024, 1, 20), true, ['February 2022', 'August 2022', 'February 2023', 'August 2023']],
  ])('month labels: %s', (_label, from, to, narrow, want) => {
    const { ticks } = ribbonGeometry([[from, 1], [to, 1]], 96, narrow)
    const labels = ticks.filter((t) => t.label).map((t) => t.label)
    expect(labels).toEqual(want)
  })

  test('the label counts the days with messages', () => {
    expect(ribbonLabel([[day(2024, 1, 1), 3], [day(2024, 1, 2), 1]])).toBe('Messages per day, 2 days with messages')
    expect(ribbonLabel([[day(2024, 1, 1), 3]])).toBe('Messages per day, 1 day with messages')
  })
})

describe('PaneSplitter', () => {
  const rail = { min: 190, max: 340, foldBelow: 150 }
  test.each([
    ['wider', 232, 50, { fold: false, width: 282 }],
    ['held at the maximum', 232, 400, { fold: false, width: 340 }],
    ['held at the minimum', 232, -60, { fold: false, width: 190 }],
    ['dragged to 120 folds', 232, -112, { fold: true }],
    ['rounded', 232, 10.6, { fold: false, width: 243 }],
    ['from folded, out past the threshold', 0, 200, { fold: false, width: 200 }],
    ['from folded, not far enough', 0, 100, { fold: true }],
  ])('drag: %s', (_label, start, travel, want) => {
    expect(splitterDrag(start, travel, rail)).toEqual(want)
  })

  test.each([
    ['right widens by 24', 'ArrowRight', 232, false, { fold: false, width: 256 }],
    ['left narrows by 24', 'ArrowLeft', 232, false, { fold: false, width: 208 }],
    ['left at the minimum holds', 'ArrowLeft', 190, false, { fold: false, width: 190 }],
    ['right held at the maximum', 'ArrowRight', 330, false, { fold: false, width: 340 }],
    ['folded: right unfolds at the width', 'ArrowRight', 232, true, { fold: false, width: 232 }],
    ['folded: left does nothing', 'ArrowLeft', 232, true, null],
    ['other keys do nothing', 'ArrowUp', 232, false, null],
  ])('key: %s', (_label, key, width, folded, want) => {
    expect(splitterKey(key, width, folded, rail)).toEqual(want)
  })

  test('a left key below the fold threshold folds', () => {
    expect(splitterKey('ArrowLeft', 260, false, { min: 240, max: 600, foldBelow: 250 })).toEqual({ fold: true })
  })
})

describe('MessageText mentions', () => {
  const rahim = { id: 'p7', name: 'Rahim', color: 2 }
  test.each([
    ['known number', 'hi @8801711000000 ok', { '8801711000000': rahim }, [['hi ', ''], ['@Rahim', 'p7'], [' ok', '']]],
    ['13 unknown digits stay plain', 'hi @8801711000001', { '8801711000000': rahim }, [['hi @8801711000001', '']]],
    ['five digits are not a mention', '@12345', { '12345': rahim }, [['@12345', '']]],
    ['21 digits are not a mention', '@' + '1'.repeat(21), { ['1'.repeat(20)]: rahim }, [['@' + '1'.repeat(21), '']]],
  ])('%s', (_label, text, mentions, want) => {
    expect(messagePieces(text, [], mentions).map((p) => [p.text, p.mention?.person.id ?? ''])).toEqual(want)
  })

  test('search terms are marked around a mention', () => {
    const pieces = messagePieces('fix @8801711000000 fix', ['fix'], { '8801711000000': rahim })
    expect(pieces.map((p) => [p.text, !!p.hit, !!p.mention])).toEqual([
      ['fix', true, false],
      [' ', false, false],
      ['@Rahim', false, true],
      [' ', false, false],
      ['fix', true, false],
    ])
  })
})

function photo(id: number, stored = true): ApiMsg {
  return {
    id,
    chat: 'c1',
    ts: 1_700_000_000_000 + id,
    who: { id: 'p1', name: 'Rahim', color: 1 },
    kind: 'image',
    media: stored ? { status: 'stored', url: `/media/${String(id).padStart(64, '0')}` } : { status: 'missing_export' },
  }
}

describe('MediaBlock rules', () => {
  test('an album of 7 shows 4 tiles with "+3" and the lightbox steps through all 7', () => {
    const album = Array.from({ length: 7 }, (_, i) => photo(i + 1))
    const layout = mediaLayout(album)
    expect(layout.kind).toBe('grid')
    expect(layout.tiles.map((m) => m.id)).toEqual([1, 2, 3, 4])
    expect(layout.more).toBe(3)
    const lb = lightboxOver(album[3]!, album)
    expect(lb.items).toHaveLength(7)
    expect(lb.index).toBe(3)
  })

  test.each([
    ['one voice note', [{ ...photo(1), kind: 'ptt' }], 'voice'],
    ['one document', [{ ...photo(1), kind: 'document', media: { status: 'stored', url: '/media/x', name: 'a.pdf', mime: 'application/pdf' } }], 'file'],
    ['one unsaved photo', [photo(1, false)], 'missing'],
    ['one saved photo', [photo(1)], 'grid'],
    ['no media at all', [{ ...photo(1), kind: 'text', media: undefined }], 'grid'],
  ])('%s', (_label, group, kind) => {
    expect(mediaLayout(group as ApiMsg[]).kind).toBe(kind)
  })

  test('a clicked item not among the viewable ones opens alone', () => {
    const lone = photo(9)
    expect(lightboxOver(lone, [photo(1), photo(2, false)])).toEqual({ items: [lone], index: 0 })
  })
})

describe('PageErrorBoundary', () => {
  test('a throwing screen gives the fallback; "Try again" draws it again', () => {
    let fail = true
    const Screen = () => {
      if (fail) throw new Error('boom')
      return <p>drawn</p>
    }
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    render(
      <MemoryRouter>
        <PageErrorBoundary>
          <Screen />
        </PageErrorBoundary>
      </MemoryRouter>,
    )
    expect(screen.getByRole('heading', { name: 'This page couldn’t be shown.' })).toBeTruthy()
    expect(screen.getByText('Your archive is safe; nothing was changed. Try again, or go to another page.')).toBeTruthy()
    expect(screen.getByRole('link', { name: 'Go to the start' }).getAttribute('href')).toBe('/')
    expect(log.mock.calls.some((c) => c[0] === 'page failed')).toBe(true)
    fail = false
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }))
    expect(screen.getByText('drawn')).toBeTruthy()
    log.mockRestore()
    cleanup()
  })
})

describe('a sentence’s quoted and marked parts stand apart', () => {
  const parts = (text: string) =>
    isolatedParts(text).map((p) => (typeof p === 'string' ? p : `[${String((p as { props: { children: string } }).props.children)}]`))
  test.each([
    ['a quoted name', '“محمد علي” is marked complaints.', ['“', '[محمد علي]', '” is marked complaints.']],
    ['a quoted name with a count after it', '“צוות השירות”: 2 messages, 1 of them new.', ['“', '[צוות השירות]', '”: 2 messages, 1 of them new.']],
    ['two quoted names', 'Kept apart from “a”: join “b”.', ['Kept apart from “', '[a]', '”: join “', '[b]', '”.']],
    ['a quote at the very start and end', '“فريق”', ['“', '[فريق]', '”']],
    ['a quote never closed stays as it is', 'It said “hello', ['It said “hello']],
    ['nothing to isolate', 'All good.', ['All good.']],
  ])('%s', (_label, text, want) => {
    expect(parts(text)).toEqual(want)
  })
})
