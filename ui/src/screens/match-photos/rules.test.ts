import { beforeEach, describe, expect, test } from 'vitest'
import type { ApiMsg, ReviewItem } from '../../api/types'
import { storageKeys } from '../../lib/storage'
import {
  orderQueue,
  questionPhotos,
  questionStretches,
  questionWhat,
  readSkipped,
  skipQuestion,
  stretchRows,
  textOutside,
  timeBetween,
  unskippedLeft,
} from './rules'

const t0 = new Date(2024, 3, 4, 10, 0).getTime()
const min = 60_000

function msg(id: number, over: Partial<ApiMsg> = {}): ApiMsg {
  return { id, chat: 'c', ts: t0 + id * min, who: { id: 'a', name: 'A', color: 1 }, kind: 'text', text: `text ${id}`, ...over }
}
const photo = (id: number, over: Partial<ApiMsg> = {}) =>
  msg(id, { kind: 'image', text: undefined, media: { status: 'stored', url: `/media/${id}`, mime: 'image/jpeg' }, ...over })
const item = (media: number, text: number): ReviewItem => ({ media: photo(media), text: msg(text), score: 0.7, reasons: [] })

describe('the skipped list', () => {
  beforeEach(() => sessionStorage.clear())
  const stored = () => JSON.parse(sessionStorage.getItem(storageKeys.checkSkipped)!) as string[]

  test('a missing or broken list is empty, and entries that are not text are left out', () => {
    const cases: [string, string | null, string[]][] = [
      ['missing', null, []],
      ['not JSON', '[1,2', []],
      ['not a list', '{"a":"1:2"}', []],
      ['mixed entries', '["1:2", 3, null, {"k":1}, "4:5"]', ['1:2', '4:5']],
    ]
    for (const [label, raw, want] of cases) {
      if (raw === null) sessionStorage.removeItem(storageKeys.checkSkipped)
      else sessionStorage.setItem(storageKeys.checkSkipped, raw)
      expect(readSkipped(), label).toEqual(want)
    }
  })

  test('600 stored keys are written back as the last 500, the new one last', () => {
    sessionStorage.setItem(storageKeys.checkSkipped, JSON.stringify(Array.from({ length: 600 }, (_, i) => `${i}:1`)))
    skipQuestion('9999:1')
    const list = stored()
    expect(list).toHaveLength(500)
    expect(list[0]).toBe('101:1')
    expect(list[499]).toBe('9999:1')
  })

  test('skipping again moves the question to the end rather than repeating it', () => {
    skipQuestion('1:2')
    skipQuestion('3:4')
    skipQuestion('1:2')
    expect(stored()).toEqual(['3:4', '1:2'])
  })
})

test('the queue puts skipped questions behind the others, each in the server order', () => {
  const items = [item(1, 2), item(3, 4), item(5, 6), item(7, 8)]
  const queue = orderQueue(items, ['3:4', '1:2', '99:98'])
  expect(queue.map((i) => i.media.id)).toEqual([5, 7, 1, 3])
  expect(unskippedLeft(queue, ['3:4', '1:2'])).toBe(2)
})

describe('what a question is about', () => {
  const video = (id: number) => photo(id, { kind: 'video', media: { status: 'stored', url: `/media/${id}`, mime: 'video/mp4' } })
  const voice = (id: number) => photo(id, { kind: 'voice', media: { status: 'stored', url: `/media/${id}`, mime: 'audio/ogg', voice: true } })
  const doc = (id: number) => photo(id, { kind: 'document', media: { status: 'stored', url: `/media/${id}`, mime: 'application/pdf' } })
  const cases: [string, ApiMsg[], number, string][] = [
    ['one photo', [photo(1)], 1, 'this photo'],
    ['a sticker counts as a photo', [photo(1, { kind: 'sticker' })], 1, 'this photo'],
    ['three photos', [photo(1), photo(2), photo(3)], 3, 'these 3 photos'],
    ['one video', [video(1)], 1, 'this video'],
    ['two videos', [video(1), video(2)], 2, 'these 2 videos'],
    ['photos and a video', [photo(1), video(2)], 2, 'these 2 photos and videos'],
    ['a file among photos', [photo(1), doc(2)], 2, 'these 2 files'],
    ['voice counts as a file', [voice(1)], 1, 'this file'],
  ]
  test.each(cases)('%s', (_, shown, count, want) => expect(questionWhat(shown, count)).toBe(want))

  test('an album of 16 counts every member but shows 12, leaving out members without media', () => {
    const album = Array.from({ length: 15 }, (_, i) => (i === 3 ? msg(10 + i, { kind: 'image' }) : photo(10 + i)))
    const { shown, count } = questionPhotos({ media: photo(1), album })
    expect(count).toBe(16)
    expect(shown).toHaveLength(12)
    expect(shown.map((m) => m.id)).not.toContain(13)
    expect(questionWhat(shown, count)).toBe('these 16 photos')
  })
})

test('the time between two moments', () => {
  const cases: [number, string][] = [
    [59_000, 'less than a minute'],
    [60_000, '1 minute'],
    [25 * min, '25 minutes'],
    [89 * min, '89 minutes'],
    [90 * min, '2 hours'],
    [47 * 60 * min, '47 hours'],
    [48 * 60 * min, '2 days'],
  ]
  for (const [gap, want] of cases) {
    expect(timeBetween(t0, t0 + gap), want).toBe(want)
    expect(timeBetween(t0 + gap, t0), want).toBe(want)
  }
})

describe('the stretches shown with a question', () => {
  const list = Array.from({ length: 10 }, (_, i) => (i === 3 || i === 4 ? photo(i + 1) : msg(i + 1)))
  const photos = new Set([4, 5])

  test('a text near the photos: one stretch from one before the first to one after the last', () => {
    const [only, ...rest] = questionStretches(list, photos, 7)
    expect(rest).toEqual([])
    expect(only!.map((m) => m.id)).toEqual([3, 4, 5, 6, 7, 8])
  })

  test('a text far away: two stretches in time order with the time between them', () => {
    const later = [msg(40), msg(41), msg(42)]
    const after = questionStretches(list, photos, 41, later)
    expect(after.map((s) => s.map((m) => m.id))).toEqual([
      [3, 4, 5, 6],
      [40, 41, 42],
    ])
    expect(timeBetween(after[0]![3]!.ts, after[1]![0]!.ts)).toBe('34 minutes')
    const earlier = [msg(-30), msg(-29)]
    expect(questionStretches(list, photos, -30, earlier).map((s) => s[0]!.id)).toEqual([-30, 3])
  })

  test('the conversation panel says whether the text came before or after', () => {
    expect(textOutside(list, msg(41))).toBe('The message in question was sent 31 minutes after these, so it isn’t in this stretch.')
    expect(textOutside(list, msg(-1))).toBe('The message in question was sent 2 minutes before these, so it isn’t in this stretch.')
  })
})

test('rows group media-only messages of one sender under a minute apart and head them when the sender changes or time passes', () => {
  const b = { id: 'b', name: 'B', color: 2 }
  const s = [
    msg(1),
    photo(2, { ts: t0 + 2 * min }),
    photo(3, { ts: t0 + 2 * min + 30_000 }),
    photo(4, { ts: t0 + 2 * min + 95_000 }), // more than a minute after the one before
    photo(5, { ts: t0 + 2 * min + 100_000, caption: 'with words' }),
    msg(6, { who: b }),
    msg(7, { who: b, ts: t0 + 20 * min }),
  ]
  const rows = stretchRows(s, new Set([2, 3]), 7)
  expect(rows.map((r) => [r.messages.map((m) => m.id), r.mark, r.head])).toEqual([
    [[1], 'between', true],
    [[2, 3], 'photo', false],
    [[4], 'between', false],
    [[5], 'between', false],
    [[6], 'between', true],
    [[7], 'text', true],
  ])
})
