import { describe, expect, test } from 'vitest'
import type { UnitRow } from '../../api/types'
import { appendUnits, scanLine, unitClosing, unitLede, unitLine } from './rules'

describe('the scan line', () => {
  const head = 'Barcodes are also read from inside photos and videos of the chats you track'
  const cases: [string, [number, number, number], string][] = [
    ['nothing found, nothing left', [0, 0, 0], head + '.'],
    ['one file', [1, 0, 0], head + ': found in 1 file so far.'],
    ['photos left', [3, 2, 0], head + ': found in 3 files so far. Still to look at: 2 photos.'],
    ['both left', [0, 1, 4], head + '. Still to look at: 1 photo and 4 videos (videos are looked at while this window is open).'],
    ['one video left', [0, 0, 1], head + '. Still to look at: 1 video (videos are looked at while this window is open).'],
  ]
  test.each(cases)('%s', (_, [files, photosLeft, videosLeft], want) => expect(scanLine({ files, photosLeft, videosLeft })).toBe(want))
})

const day = (d: number) => new Date(2024, 2, d, 10).getTime()
const unit = (value: string, over: Partial<UnitRow> = {}): UnitRow => ({ value, kind: 'barcode', n: 1, media: 0, first: day(5), last: day(5), chats: 1, ...over })

describe("a unit's line", () => {
  const now = day(20)
  const cases: [string, Partial<UnitRow>, string][] = [
    ['one mention, one chat', {}, 'Unit · 1 mention · 5 March 2024'],
    ['an SR with a file', { kind: 'sr', n: 2, media: 1, last: day(7) }, 'SR number · 2 mentions, 1 photo or file · 5 Mar – 7 Mar'],
    ['several chats and photos', { n: 5, media: 3, chats: 2 }, 'Unit · 5 mentions, 3 photos and files in 2 chats · 5 March 2024'],
  ]
  test.each(cases)('%s', (_, over, want) => expect(unitLine(unit('X', over), now)).toBe(want))
})

test('a further page shifted by a new mention adds no unit twice', () => {
  const first = [unit('A'), unit('B'), unit('C')]
  // A new mention of Z moved everything down by one: C comes again.
  const next = [unit('C'), unit('D'), unit('E')]
  expect(appendUnits(first, next).map((u) => u.value)).toEqual(['A', 'B', 'C', 'D', 'E'])
})

describe('the unit page words', () => {
  test('a unit named once reads in the singular', () => {
    expect(unitLede({ mentions: 1, media: 0, first: day(5), last: day(5) })).toBe('Mentioned 1 time, from 5 March 2024 to 5 March 2024.')
    expect(unitClosing(1, 'barcode')).toBe('1 entry. Photos are included when they were sent together with, or answered by, a message naming this unit.')
  })
  test('several with files, an SR', () => {
    expect(unitLede({ mentions: 3, media: 2, first: day(5), last: day(7) })).toBe('Mentioned 3 times, with 2 photos and files, from 5 March 2024 to 7 March 2024.')
    expect(unitClosing(4, 'sr')).toBe('4 entries. Photos are included when they were sent together with, or answered by, a message naming this SR.')
  })
})
