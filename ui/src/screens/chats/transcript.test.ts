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
