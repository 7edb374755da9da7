import { describe, expect, test } from 'vitest'
import type { ApiMsg } from '../../api/types'
import { makeSlots } from '../../lib/slots'
import { columnsFor, missingWords, monthGroups, wallKind, wallRows } from './rules'

const at = (y: number, mo: number, d: number, id: number): ApiMsg => ({ id, chat: 'c', ts: new Date(y, mo, d, 12).getTime(), who: { name: 'A' }, kind: 'image' }) as ApiMsg

describe('the missing line', () => {
  const cases: [string, { missing: number; gone: number }, string | undefined, { missing?: string; gone?: string }][] = [
    ['nothing missing', { missing: 0, gone: 0 }, undefined, {}],
    ['one missing', { missing: 1, gone: 0 }, undefined, { missing: '1 other photo, video or file isn’t saved yet. ' }],
    ['several missing in a chosen chat', { missing: 22, gone: 0 }, 'Field visits', { missing: '22 other photos, videos and files in Field visits aren’t saved yet. ' }],
    ['one gone', { missing: 0, gone: 1 }, undefined, { gone: '1 one was no longer on the phone or WhatsApp, so there’s no copy to save.' }],
    [
      'both, thousands',
      { missing: 2, gone: 1200 },
      undefined,
      { missing: '2 other photos, videos and files aren’t saved yet. ', gone: '1,200 others were no longer on the phone or WhatsApp, so there’s no copy to save.' },
    ],
  ]
  test.each(cases)('%s', (_, counts, chat, want) => expect(missingWords(counts, chat)).toEqual(want))
})

test('any kind but the three others is the photos tab', () => {
  const cases: [string | null, string][] = [
    [null, ''],
    ['video', 'video'],
    ['voice', 'voice'],
    ['file', 'file'],
    ['photo', ''],
    ['sticker', ''],
  ]
  for (const [kind, want] of cases) {
    expect(wallKind(kind), String(kind)).toBe(want)
  }
})

describe('months and rows', () => {
  // Newest first, as the server sends them; March 2024 is split by a page boundary's "+".
  const items = [at(2024, 2, 20, 9), at(2024, 2, 2, 8), at(2024, 2, 1, 7), at(2024, 1, 29, 6), at(2023, 1, 10, 5)]

  test('consecutive items of one month and year group together', () => {
    expect(monthGroups(items).map((g) => [g.label, g.items.map((m) => m.id)])).toEqual([
      ['March 2024', [9, 8, 7]],
      ['February 2024', [6]],
      ['February 2023', [5]],
    ])
  })

  test('rows cut each month into the columns, and only the last month has "+" while more exist', () => {
    const rows = wallRows(monthGroups(items), 2, true)
    expect(rows.map((r) => (r.type === 'month' ? `${r.label} ${r.n}${r.plus ? '+' : ''}` : r.items.map((m) => m.id).join(',')))).toEqual([
      'March 2024 3',
      '9,8',
      '7',
      'February 2024 1',
      '6',
      'February 2023 1+',
      '5',
    ])
    expect(wallRows(monthGroups(items), 2, false).some((r) => r.type === 'month' && r.plus)).toBe(false)
  })

  test('columns fit the width, never below the least', () => {
    const cases: [number, number][] = [
      [334, 2], // a phone: two tiles of 163
      [1344, 8],
      [100, 2],
    ]
    for (const [width, want] of cases) expect(columnsFor(width, 150, 8, 2), String(width)).toBe(want)
  })
})

describe('the media gate', () => {
  test('six hold at once; the seventh waits until one gives its slot back', () => {
    const slots = makeSlots(6)
    const got: number[] = []
    const give = Array.from({ length: 8 }, (_, i) => slots.take(() => got.push(i)))
    expect(got).toEqual([0, 1, 2, 3, 4, 5])
    give[2]!()
    expect(got).toEqual([0, 1, 2, 3, 4, 5, 6])
    expect(slots.held).toBe(6)
  })

  test('one that stops waiting is never granted, and giving back twice frees one slot only', () => {
    const slots = makeSlots(1)
    const got: string[] = []
    const first = slots.take(() => got.push('a'))
    const second = slots.take(() => got.push('b'))
    slots.take(() => got.push('c'))
    second()
    first()
    first()
    expect(got).toEqual(['a', 'c'])
    expect(slots.held).toBe(1)
  })
})
