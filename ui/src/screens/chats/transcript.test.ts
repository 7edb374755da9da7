import { describe, expect, test } from 'vitest'
import type { ApiMsg } from '../../api/types'
import { transcriptOf, withOlder, type Transcript } from './transcript'

const at = (d: number, h: number, m = 0) => new Date(2024, 2, d, h, m).getTime()

function msg(id: number, over: Partial<ApiMsg> = {}): ApiMsg {
  return { id, chat: 'c@g.us', ts: at(5, 10, id), who: { id: 'p1', name: 'Karim Sheikh', color: 1 }, kind: 'text', text: 'hello', ...over }
}
const photo = (id: number, album: number[], over: Partial<ApiMsg> = {}) =>
  msg(id, { kind: 'image', text: undefined, album, media: { status: 'stored', url: `/media/${id}` }, ts: at(5, 10, 30), ...over })
const karim = { id: 'p1', name: 'Karim Sheikh', color: 1 }
const rahim = { id: 'p2', name: 'Rahim Uddin', color: 2 }

/** What a transcript shows and answers, to compare one built page by page with one built at once. */
function shape(t: Transcript) {
  return {
    rows: t.entries.map((e) => (e.kind === 'day' ? 'day' : `${e.m.id}${e.first ? '*' : ''}${e.group ? '+' + e.group.map((g) => g.id).join(',') : ''}`)),
    leaders: [...t.leaderOf].sort((a, b) => a[0] - b[0]),
    index: t.messages.map((m) => [m.id, t.indexOf(m.id)]),
    replies: t.replies.map((r) => r.id),
    media: t.media.map((m) => m.id),
    messages: t.messages.map((m) => m.id),
  }
}

describe('an older page in front of the loaded ones', () => {
  const rows: { name: string; older: ApiMsg[]; loaded: ApiMsg[] }[] = [
    { name: 'the same sender going on across the seam', older: [msg(1), msg(2)], loaded: [msg(3), msg(4, { who: rahim })] },
    { name: 'a new day at the seam', older: [msg(1, { ts: at(4, 9) }), msg(2, { ts: at(4, 22) })], loaded: [msg(3), msg(4)] },
    { name: 'another sender at the seam', older: [msg(1, { who: rahim })], loaded: [msg(2, { who: karim }), msg(3)] },
    {
      name: 'an album cut by the seam',
      older: [msg(1), photo(2, [3, 4, 5])],
      loaded: [photo(3, [2, 4, 5]), photo(4, [2, 3, 5]), photo(5, [2, 3, 4]), msg(6, { ts: at(5, 11) }), msg(7, { ts: at(5, 11, 2) })],
    },
    {
      name: 'an album whose leader was loaded already',
      older: [msg(1)],
      loaded: [photo(2, [3]), photo(3, [2]), msg(4, { ts: at(5, 11), replyTo: 1 })],
    },
    { name: 'a page partly loaded already', older: [msg(1), msg(2), msg(3)], loaded: [msg(3), msg(4)] },
    { name: 'replies and media on both sides', older: [photo(1, []), msg(2, { replyTo: 1 })], loaded: [msg(3, { replyTo: 2 }), photo(4, [])] },
  ]
  test.each(rows)('$name: the same rows as laid out at once, the old rows kept as they were', ({ older, loaded }) => {
    const before = transcriptOf(loaded)
    const oldRows = [...before.entries]
    const after = withOlder(before, older)
    const whole = [...older, ...loaded.filter((m) => !older.some((o) => o.id === m.id))]
    expect(shape(after)).toEqual(shape(transcriptOf(whole)))
    // Past the first settled row after the seam (the later hour here), every old row is the very same object.
    const later = oldRows.filter((e) => e.kind === 'msg' && e.m.ts >= at(5, 11)).slice(1)
    for (const e of later) expect(after.entries).toContain(e)
  })

  test('page after page, the work per page is its own: the rows before stay the same objects', () => {
    const pages = Array.from({ length: 30 }, (_, p) =>
      Array.from({ length: 50 }, (_, i) => msg(10_000 - (p * 50 + (49 - i)), { ts: at(5, 10) - (p * 50 + (49 - i)) * 60_000, who: i % 3 ? karim : rahim })),
    )
    let t = transcriptOf(pages[0]!)
    const firstRows = t.entries.slice(5)
    for (const page of pages.slice(1)) t = withOlder(t, page)
    for (const e of firstRows) expect(t.entries).toContain(e)
    expect(shape(t)).toEqual(shape(transcriptOf(pages.slice().reverse().flat())))
  })
})

describe('the reply lines over a window of rows', () => {
  // 700 messages, a page of 70 at a time from the newest: replies reaching 2
  // and 45 messages back, and with long lines 400 back (across pages, and to
  // messages that come in only with a later page); albums of three photos, cut
  // by the seams, with replies to their members and from them.
  function chat(long: boolean): ApiMsg[] {
    const base = at(1, 8)
    const list: ApiMsg[] = []
    for (let id = 1; id <= 700; id++) {
      const ts = base + id * 7 * 60_000
      if ([34, 0, 1].includes(id % 35) && id > 1) {
        const lead = id - [34, 0, 1].indexOf(id % 35)
        list.push(photo(id, [lead, lead + 1, lead + 2].filter((x) => x !== id), { ts: base + lead * 7 * 60_000, replyTo: id % 70 === 0 ? id - 10 : undefined }))
        continue
      }
      const back = long && id % 11 === 0 ? 400 : id % 5 === 0 ? 45 : id % 3 === 0 ? 2 : 0
      // Every 13th replies to the last photo of the album before it.
      const target = id % 13 === 0 ? id - ((id - 2) % 35) - 1 : back ? id - back : 0
      list.push(msg(id, { ts, who: id % 4 ? karim : rahim, replyTo: target > 0 ? target : undefined }))
    }
    return list
  }

  /** Every line reaching rows a..b, worked out from the whole transcript one reply at a time. */
  function expected(t: Transcript, a: number, b: number) {
    const out: { id: number; from: number; to: number }[] = []
    for (const m of t.messages) {
      if (m.replyTo == null || t.leaderOf.has(m.id)) continue
      const from = t.indexOf(m.id)
      const to = t.indexOf(m.replyTo)
      if (from === undefined || to === undefined || Math.min(from, to) > b || Math.max(from, to) < a) continue
      out.push({ id: m.id, from, to })
    }
    return out.sort((x, y) => x.from - y.from || x.id - y.id)
  }
  const got = (t: Transcript, a: number, b: number) => t.linesOver(a, b).map(({ id, from, to }) => ({ id, from, to }))

  test.each([
    ['with long lines', true],
    ['with short lines only', false],
  ])('%s: page after page, every window finds the lines it would find in the rows laid out at once', (_, long) => {
    const list = chat(long)
    let t = transcriptOf(list.slice(630))
    for (let start = 560; start >= 0; start -= 70) {
      t = withOlder(t, list.slice(start, start + 70))
      const whole = transcriptOf(list.slice(start))
      const rows = whole.entries.length
      for (const [a, b] of [[0, rows - 1], [0, 0], [rows - 1, rows - 1], ...Array.from({ length: Math.ceil(rows / 3) }, (_, k) => [k * 3, k * 3 + 4])]) {
        expect(got(t, a!, b!), `from ${start}, rows ${a}–${b}`).toEqual(expected(whole, a!, b!))
      }
    }
    // The fixture has what it is meant to: lines passing over whole windows, and replies hidden in albums.
    const all = got(t, 0, t.entries.length - 1)
    expect(all.some((l) => l.from - l.to > (long ? 300 : 40))).toBe(true)
    expect(list.some((m) => m.replyTo != null && t.leaderOf.has(m.id))).toBe(true)
    expect(all.length).toBeGreaterThan(150)
  })
})
