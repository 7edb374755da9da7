import { afterEach, describe, expect, it, vi } from 'vitest'
import { act, renderHook } from '@testing-library/react'
import type { ApiMsg, ChatMessages } from '../../api/types'
import { useTranscript, type PageAt, type TranscriptFilter, type TranscriptList, type TranscriptOptions, type TranscriptState } from './useTranscript'

afterEach(() => vi.unstubAllGlobals())

const at = (d: number, h: number, m = 0) => new Date(2024, 2, d, h, m).getTime()
const karim = { id: 'p1', name: 'Karim Sheikh', color: 1 }

/** A message on 5 March, its minute past ten its id. */
function msg(id: number, over: Partial<ApiMsg> = {}): ApiMsg {
  return { id, chat: 'c@g.us', ts: at(5, 10, id), who: karim, kind: 'text', text: 'hello', ...over }
}
const msgs = (...ids: number[]) => ids.map((id) => msg(id))
const photo = (id: number, album: number[]) => msg(id, { kind: 'image', text: undefined, album, media: { status: 'stored', url: `/media/${id}` } })
/** Where a loaded message stands for a page before or after it. */
const cursorOf = (id: number) => `${msg(id).ts}:${id}`

type Props = Pick<TranscriptOptions, 'open' | 'around' | 'at' | 'filter' | 'lastSaved'>
type Answer = Partial<ChatMessages>

interface Asked {
  at: PageAt
  filter: TranscriptFilter
  signal: AbortSignal
  answer: (a: Answer) => Promise<void>
  fail: (message: string) => Promise<void>
}

const everyone: TranscriptFilter = { who: '', onlyMedia: false }

/**
 * The hook over a page loader the test answers by hand, one ask at a time, in
 * any order, and a list that writes down how the loads move it.
 */
function transcript(given: Partial<Props> = {}) {
  const asked: Asked[] = []
  const moves: string[] = []
  const view = { nearEnd: true, drawn: true }
  const list: { current: TranscriptList | null } = {
    current: {
      toEnd: () => void moves.push('to end'),
      focus: (key) => void moves.push(`focus ${key}`),
      // The anchors of the first rows as they stand when asked (a day line has none).
      keepFirstInView: (anchorOf) => void moves.push(`keep ${[0, 1, 2, 3].map((i) => anchorOf(i) ?? '-').join(' ')}`),
      nearEnd: () => view.nearEnd,
      reveal: (i) => {
        if (!view.drawn) return false
        moves.push(`reveal ${i}`)
        return true
      },
    },
  }
  const say = vi.fn<(text: string) => void>()
  const goTo = vi.fn<(id: number) => void>()
  const page = (where: PageAt, filter: TranscriptFilter, signal: AbortSignal) =>
    new Promise<ChatMessages>((resolve, reject) => {
      const settle = (f: () => void) => act(async () => f())
      asked.push({
        at: where,
        filter,
        signal,
        answer: (a) => settle(() => resolve({ messages: [], older: false, newer: false, focus: 0, ...a })),
        fail: (m) => settle(() => reject(new Error(m))),
      })
    })
  let props: Props = { open: true, around: 0, at: undefined, filter: everyone, lastSaved: 1000, ...given }
  const hook = renderHook((p: Props) => useTranscript({ ...p, page, list, say, goTo }), { initialProps: props })
  const change = (p: Partial<Props>) => {
    props = { ...props, ...p }
    hook.rerender(props)
  }
  const run = (f: (t: TranscriptState) => void) => act(async () => f(hook.result.current))
  const now = () => hook.result.current
  const ids = () => now().transcript.messages.map((m) => m.id)
  return { asked, moves, view, say, goTo, change, run, now, ids }
}

/** The hook with its first page in. */
async function opened(first: Answer, given: Partial<Props> = {}) {
  const t = transcript(given)
  await t.asked[0]!.answer(first)
  t.moves.length = 0
  return t
}

describe('the first page', () => {
  const rows: { name: string; around: number; at?: number; asked: PageAt; answer: Answer; moves: string[]; highlight: number; more: [boolean, boolean] }[] = [
    { name: 'the newest', around: 0, asked: {}, answer: { messages: msgs(3, 4, 5), older: true }, moves: ['to end'], highlight: 0, more: [true, false] },
    {
      name: 'around a message',
      around: 7,
      asked: { around: 7 },
      answer: { messages: msgs(5, 6, 7, 8, 9), older: true, newer: true, focus: 7 },
      moves: ['focus 7'],
      highlight: 7,
      more: [true, true],
    },
    {
      name: 'around a message, a time given too',
      around: 7,
      at: at(4, 0),
      asked: { around: 7 },
      answer: { messages: msgs(7, 8), older: true, focus: 7 },
      moves: ['focus 7'],
      highlight: 7,
      more: [true, false],
    },
    {
      name: 'at a time',
      around: 0,
      at: at(5, 0),
      asked: { at: at(5, 0) },
      answer: { messages: msgs(3, 4), newer: true, focus: 3 },
      moves: ['focus 3'],
      highlight: 3,
      more: [false, true],
    },
  ]
  it.each(rows)('$name: asked as the options say, the list goes where the answer points', async ({ around, at: time, asked, answer, moves, highlight, more }) => {
    const t = transcript({ around, at: time })
    expect(t.asked.map((a) => a.at)).toEqual([asked])
    expect(t.asked[0]!.filter).toEqual(everyone)
    expect([t.now().loaded, t.now().idle()]).toEqual([false, false])
    await t.asked[0]!.answer(answer)
    expect(t.ids()).toEqual(answer.messages!.map((m) => m.id))
    expect(t.moves).toEqual(moves)
    expect(t.now().highlight).toBe(highlight)
    expect([t.now().hasOlder, t.now().hasNewer]).toEqual(more)
    expect([t.now().loaded, t.now().idle(), t.now().error]).toEqual([true, true, undefined])
  })

  const days: { name: string; around?: number; at: number; messages: ApiMsg[]; said: string | undefined }[] = [
    { name: 'a day with messages', at: at(5, 0), messages: msgs(3, 4, 5), said: undefined },
    { name: 'a page reaching back before its day', at: at(5, 0), messages: [msg(1, { ts: at(4, 22) }), msg(3)], said: undefined },
    {
      name: 'a quiet day',
      at: at(4, 0),
      messages: msgs(3, 4, 5),
      said: 'Nothing was said on 4 March 2024. This is the next day with messages, 5 March 2024.',
    },
    { name: 'a day past the last message', at: at(6, 0), messages: msgs(3, 4, 5), said: 'Nothing was said on or after 6 March 2024. These are the last messages.' },
    { name: 'an empty page', at: at(4, 0), messages: [], said: undefined },
    { name: 'a message asked for, a quiet day given too', around: 3, at: at(4, 0), messages: msgs(3, 4), said: undefined },
  ]
  it.each(days)('the reader is told when the page of a time does not start on its day: $name', async ({ around, at: time, messages, said }) => {
    const t = transcript({ around: around ?? 0, at: time })
    await t.asked[0]!.answer({ messages })
    expect(t.say.mock.calls).toEqual(said === undefined ? [] : [[said]])
  })

  it('nothing loads while the chat is not open, nor on a save; opening asks once', async () => {
    const t = transcript({ open: false })
    t.change({ lastSaved: 2000 })
    t.change({ filter: { who: 'p2', onlyMedia: false } })
    expect(t.asked).toHaveLength(0)
    expect(t.now().loaded).toBe(false)
    t.change({ open: true })
    expect(t.asked.map((a) => [a.at, a.filter])).toEqual([[{}, { who: 'p2', onlyMedia: false }]])
    await t.asked[0]!.answer({ messages: msgs(3) })
    expect(t.ids()).toEqual([3])
  })
})

describe('a new first page for another filter or place', () => {
  const rows: { name: string; from?: Partial<Props>; change: Partial<Props>; asked: PageAt; filter: TranscriptFilter }[] = [
    { name: 'one sender', change: { filter: { who: 'p2', onlyMedia: false } }, asked: {}, filter: { who: 'p2', onlyMedia: false } },
    { name: 'only media', change: { filter: { who: '', onlyMedia: true } }, asked: {}, filter: { who: '', onlyMedia: true } },
    { name: 'a message', change: { around: 9 }, asked: { around: 9 }, filter: everyone },
    { name: 'a time', change: { at: at(6, 0) }, asked: { at: at(6, 0) }, filter: everyone },
    { name: 'back to the newest', from: { around: 9 }, change: { around: 0 }, asked: {}, filter: everyone },
  ]
  it.each(rows)('$name: asked again, and the page asked before never lands', async ({ from, change, asked, filter }) => {
    const t = transcript(from)
    t.change(change)
    expect(t.asked.map((a) => [a.at, a.filter])).toEqual([
      [t.asked[0]!.at, everyone],
      [asked, filter],
    ])
    expect(t.asked[0]!.signal.aborted).toBe(true)
    expect(t.asked[1]!.signal.aborted).toBe(false)
    // The page of the filter before comes late, pointing at a message of its own.
    await t.asked[0]!.answer({ messages: msgs(1, 2), older: true, focus: 2 })
    expect([t.ids(), t.moves, t.now().loaded, t.now().hasOlder, t.now().highlight]).toEqual([[], [], false, false, 0])
    await t.asked[1]!.answer({ messages: msgs(7, 8), newer: true })
    expect([t.ids(), t.moves, t.now().loaded, t.now().hasNewer]).toEqual([[7, 8], ['to end'], true, true])
  })

  it('a late failure of the page asked before shows nothing', async () => {
    const t = transcript()
    t.change({ filter: { who: '', onlyMedia: true } })
    await t.asked[0]!.fail('The archive is busy.')
    expect([t.now().error, t.now().loaded]).toEqual([undefined, false])
    await t.asked[1]!.answer({ messages: msgs(4) })
    expect([t.now().error, t.ids()]).toEqual([undefined, [4]])
  })

  it('a view drawn again with an equal filter (a new object) and the same place asks nothing', async () => {
    const t = await opened({ messages: msgs(3, 4) }, { around: 3 })
    t.change({ filter: { who: '', onlyMedia: false }, around: 3 })
    expect(t.asked).toHaveLength(1)
    expect(t.ids()).toEqual([3, 4])
  })
})

describe('pages before the first row and after the last', () => {
  const rows: {
    name: string
    load: (t: TranscriptState) => void
    asked: PageAt
    answer: Answer
    ids: number[]
    more: [boolean, boolean]
    moves: string[]
  }[] = [
    {
      name: 'older, the first row in view kept where it stands',
      load: (t) => t.loadOlder(),
      asked: { before: cursorOf(3) },
      answer: { messages: msgs(1, 2), older: false, newer: false },
      ids: [1, 2, 3, 4, 5],
      more: [false, true],
      moves: ['keep - 3 4 5'],
    },
    {
      name: 'newer, the list left where the reader scrolled it',
      load: (t) => t.loadNewer(),
      asked: { after: cursorOf(5) },
      answer: { messages: msgs(6), older: false, newer: false },
      ids: [3, 4, 5, 6],
      more: [true, false],
      moves: [],
    },
  ]
  it.each(rows)('$name', async ({ load, asked, answer, ids, more, moves }) => {
    const who = { who: 'p2', onlyMedia: false }
    const t = await opened({ messages: msgs(3, 4, 5), older: true, newer: true }, { filter: who })
    await t.run(load)
    expect([t.asked[1]!.at, t.asked[1]!.filter]).toEqual([asked, who])
    expect(t.now().idle()).toBe(false)
    // One load at a time: more scrolling meanwhile asks for nothing.
    await t.run((x) => x.loadOlder())
    await t.run((x) => x.loadNewer())
    expect(t.asked).toHaveLength(2)
    await t.asked[1]!.answer(answer)
    expect(t.ids()).toEqual(ids)
    expect([t.now().hasOlder, t.now().hasNewer]).toEqual(more)
    expect(t.moves).toEqual(moves)
    expect(t.now().idle()).toBe(true)
  })
})

describe('keeping up as the archive saves', () => {
  const rows: { name: string; nearWhenAsked: boolean; nearWhenAnswered: boolean; added: number[]; moves: string[] }[] = [
    { name: 'a reader at the end stays at the end', nearWhenAsked: true, nearWhenAnswered: true, added: [6, 7], moves: ['to end'] },
    { name: 'a reader at the end when it asked is brought there', nearWhenAsked: true, nearWhenAnswered: false, added: [6], moves: ['to end'] },
    { name: 'a reader up the chat is left there', nearWhenAsked: false, nearWhenAnswered: true, added: [6], moves: [] },
    { name: 'nothing new leaves the transcript as it was', nearWhenAsked: true, nearWhenAnswered: true, added: [], moves: [] },
  ]
  it.each(rows)('what came after the last row is added: $name', async ({ nearWhenAsked, nearWhenAnswered, added, moves }) => {
    const t = await opened({ messages: msgs(3, 4, 5), older: true })
    const before = t.now().transcript
    t.view.nearEnd = nearWhenAsked
    t.change({ lastSaved: 2000 })
    expect(t.asked.map((a) => a.at)).toEqual([{}, { after: cursorOf(5) }])
    t.view.nearEnd = nearWhenAnswered
    await t.asked[1]!.answer({ messages: msgs(...added) })
    expect(t.ids()).toEqual([3, 4, 5, ...added])
    if (added.length === 0) expect(t.now().transcript).toBe(before)
    expect(t.moves).toEqual(moves)
    expect([t.now().hasOlder, t.now().hasNewer, t.now().error]).toEqual([true, false, undefined])
  })

  const quiet: { name: string; first: Answer | null; change: Partial<Props> }[] = [
    { name: 'the same save time again', first: { messages: msgs(3) }, change: { lastSaved: 1000 } },
    { name: 'more pages lie past the end (they bring it)', first: { messages: msgs(3), newer: true }, change: { lastSaved: 2000 } },
    { name: 'the first page still awaited', first: null, change: { lastSaved: 2000 } },
    { name: 'the chat no longer open', first: { messages: msgs(3) }, change: { open: false, lastSaved: 2000 } },
  ]
  it.each(quiet)('a save asks nothing: $name', async ({ first, change }) => {
    const t = transcript()
    if (first) await t.asked[0]!.answer(first)
    t.change(change)
    expect(t.asked).toHaveLength(1)
  })

  it('a failure is dropped: no error shown, the rows kept, and the next save asks again', async () => {
    const t = await opened({ messages: msgs(3, 4) })
    t.change({ lastSaved: 2000 })
    await t.asked[1]!.fail('The archive is busy.')
    expect([t.now().error, t.ids(), t.now().idle()]).toEqual([undefined, [3, 4], true])
    t.change({ lastSaved: 3000 })
    expect(t.asked[2]!.at).toEqual({ after: cursorOf(4) })
    await t.asked[2]!.answer({ messages: msgs(5) })
    expect(t.ids()).toEqual([3, 4, 5])
  })
})

describe('a jump to a message', () => {
  // A text, an album of two photos shown in one row, a text: rows day, 3, 4+5, 6.
  const first = { messages: [msg(3), photo(4, [4, 5]), photo(5, [4, 5]), msg(6)], older: true, focus: 3 }
  const rows: { name: string; id: number; drawn: boolean; moves: string[]; goTo: number[] }[] = [
    { name: 'a loaded one is revealed', id: 6, drawn: true, moves: ['reveal 3'], goTo: [] },
    { name: 'a photo in an album reveals its album', id: 5, drawn: true, moves: ['reveal 2'], goTo: [] },
    { name: 'the one highlighted already flashes anew', id: 3, drawn: true, moves: ['reveal 1'], goTo: [] },
    { name: 'one not loaded opens the chat around it', id: 9, drawn: true, moves: [], goTo: [9] },
    { name: 'a loaded one with no list to scroll opens the chat around it', id: 6, drawn: false, moves: [], goTo: [6] },
  ]
  it.each(rows)('$name', async ({ id, drawn, moves, goTo }) => {
    const frames: FrameRequestCallback[] = []
    vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f))
    const t = await opened(first)
    expect(t.now().highlight).toBe(3)
    t.view.drawn = drawn
    await t.run((x) => x.jump(id))
    expect(t.moves).toEqual(moves)
    expect(t.goTo.mock.calls).toEqual(goTo.map((g) => [g]))
    if (goTo.length > 0) {
      expect([t.now().highlight, frames]).toEqual([3, []])
      return
    }
    // Cleared now and set on the next frame, so the row's highlight starts again.
    expect(t.now().highlight).toBe(0)
    await act(async () => frames.splice(0).forEach((f) => f(0)))
    expect(t.now().highlight).toBe(id)
    expect(t.asked).toHaveLength(1)
  })
})

describe('a failed load', () => {
  const rows: { name: string; first?: Answer; load?: (t: TranscriptState) => void; kept: number[] }[] = [
    { name: 'the first page', kept: [] },
    { name: 'an older page', first: { messages: msgs(3, 4), older: true }, load: (t) => t.loadOlder(), kept: [3, 4] },
    { name: 'a newer page', first: { messages: msgs(3, 4), newer: true }, load: (t) => t.loadNewer(), kept: [3, 4] },
  ]
  it.each(rows)('$name: its error shows, and retry asks for the newest page again', async ({ first, load, kept }) => {
    const t = first ? await opened(first) : transcript()
    if (load) await t.run(load)
    await t.asked.at(-1)!.fail('The archive is busy.')
    expect([t.now().error, t.ids(), t.now().idle()]).toEqual(['The archive is busy.', kept, true])
    const n = t.asked.length
    await t.run((x) => x.retry())
    expect(t.asked.slice(n).map((a) => a.at)).toEqual([{}])
    expect(t.now().error).toBeUndefined()
    await t.asked.at(-1)!.answer({ messages: msgs(7, 8), older: true })
    expect([t.ids(), t.moves.at(-1), t.now().loaded, t.now().hasOlder, t.now().error]).toEqual([[7, 8], 'to end', true, true, undefined])
  })
})
