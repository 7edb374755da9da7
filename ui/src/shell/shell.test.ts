import { expect, test } from 'vitest'
import type { SuggestAnswer } from '../api/types'
import { framePositions } from '../scanner/scan'
import { matchesWords, suggestRows } from './SearchBox'

const answer: SuggestAnswer = {
  messages: 1,
  people: [
    { id: 'p1', name: 'Rahim', color: 1, n: 12 },
    { id: 'p2', name: 'Karim', color: 2, n: 1 },
  ],
  chats: [{ id: 'c/1', name: 'Service team', group: true, count: 1200, media: 0, from: 0, to: 0, keep: 'full' }],
  units: [{ value: 'SR-1234', kind: 'sr', n: 3 }],
}

test('suggestion rows: the search row, then people, chats and units, each kind headed once', () => {
  const rows = suggestRows('  rah ', answer)
  expect(rows.map((r) => [r.heading ?? '', r.title, r.detail, r.to])).toEqual([
    ['', 'Search all messages for “rah”', '1 match', '/search?q=rah'],
    ['People', 'Rahim', '12 messages', '/people/p1'],
    ['', 'Karim', '1 message', '/people/p2'],
    ['Chats', 'Service team', '1,200 messages', '/chats/c%2F1'],
    ['Units and SR numbers', 'SR-1234', 'SR number · 3 mentions', '/units/SR-1234'],
  ])
})

test('an empty input has no rows; an answer of nothing keeps only the search row', () => {
  expect(suggestRows('   ', undefined)).toEqual([])
  const rows = suggestRows('xyz', { messages: 0, people: [], chats: [], units: [] })
  expect(rows.map((r) => r.detail)).toEqual(['0 matches'])
})

const matchRows: [string, string, number | 'more' | undefined, string][] = [
  ['no answer yet', 'pump', undefined, ''],
  ['one character is never counted', 'p', 0, ''],
  ['two characters are never counted', 'pu', 0, ''],
  ['two Bangla letters are two characters', 'পা', 0, ''],
  ['three characters', 'pum', 0, '0 matches'],
  ['one', 'pump', 1, '1 match'],
  ['many', 'pump', 999, '999 matches'],
  ['the bound itself', 'pump', 1000, '1,000 matches'],
  ['past the bound', 'pump', 'more', '1,000+ matches'],
]

test.each(matchRows)('the search row counts matches: %s', (_label, q, n, want) => {
  const s: SuggestAnswer | undefined =
    n === undefined
      ? undefined
      : { messages: n === 'more' ? 1000 : n, messagesMore: n === 'more' ? true : undefined, people: [], chats: [], units: [] }
  expect(matchesWords(q, s)).toBe(want)
  expect(suggestRows(q, s)[0]?.detail).toBe(want)
})

test.each([
  ['1 s clip', 1, [0.2, 0.7]],
  ['0.3 s clip', 0.3, [0.15]],
  ['30 s clip steps by 0.5 s', 30, Array.from({ length: 60 }, (_, i) => 0.2 + i * 0.5)],
  ['60 s clip steps by 1 s', 60, Array.from({ length: 60 }, (_, i) => 0.2 + i)],
  ['10 min clip steps by 3 s', 600, Array.from({ length: 200 }, (_, i) => 0.2 + i * 3)],
])('scanner frame positions: %s', (_label, length, want) => {
  const got = framePositions(length)
  expect(got).toHaveLength(want.length)
  got.forEach((t, i) => expect(t).toBeCloseTo(want[i]!))
})
