import { describe, expect, test } from 'vitest'
import type { ApiMsg, ChatInfo, ChatRow } from '../../api/types'
import { exportAddress } from '../../components/SaveCopyDialog'
import { filterChats, listKeyMove, tabStopOf } from './ChatList'
import { mergePage, transcriptEntries } from './MessageView'
import { contentsSentence, threadTree } from './Panels'
import {
  activeThread,
  atToast,
  chatPreviewParts,
  continuesPrevious,
  dayStart,
  findCounter,
  historySentences,
  menuPlacement,
  notTrackedLines,
  offersHistoryNow,
  replyBow,
  isNoteAway,
  noteAwayKey,
  putNoteAway,
} from './rules'
import { pickerPlace, stepMatch } from './Tools'

const at = (d: number, h: number, m = 0, s = 0, ms = 0) => new Date(2024, 2, d, h, m, s, ms).getTime()

function msg(id: number, over: Partial<ApiMsg> = {}): ApiMsg {
  return { id, chat: 'c@g.us', ts: at(5, 10), who: { id: 'p1', name: 'Karim Sheikh', color: 1 }, kind: 'text', text: 'hello', ...over }
}

describe('the chat row preview', () => {
  const cases: [string, Pick<ChatRow, 'group' | 'last'>, string, string][] = [
    ['group: sender by first word', { group: true, last: msg(1, { text: 'Good morning' }) }, 'Karim', 'Good morning'],
    ['group: the owner is You', { group: true, last: msg(1, { me: true }) }, 'You', 'hello'],
    ['group: a number is shown whole', { group: true, last: msg(1, { who: { id: 'x', name: '+880 1711-000002', color: 2 } }) }, '+880 1711-000002', 'hello'],
    ['one to one: no sender', { group: false, last: msg(1) }, '', 'hello'],
    ['gone', { group: false, last: msg(1, { gone: true, text: 'x' }) }, '', 'deleted message'],
    ['caption when no text', { group: false, last: msg(1, { text: undefined, caption: 'the label' }) }, '', 'the label'],
    ['media kind word', { group: false, last: msg(1, { text: undefined, kind: 'ptt', media: { status: 'stored' } }) }, '', 'voice message'],
    ['nothing to say', { group: false, last: msg(1, { text: undefined, kind: 'location' }) }, '', '…'],
    ['no newest message', { group: true, last: undefined }, '', ''],
  ]
  test.each(cases)('%s', (_, chat, sender, body) => expect(chatPreviewParts(chat)).toEqual({ sender, body }))
})

describe('the chat menu stays inside the window', () => {
  const cases: [string, [number, number], { left: number; top: number }][] = [
    ['right of the pointer: left edge at the pointer', [600, 200], { left: 320, top: 204 }],
    ['near the left edge', [100, 200], { left: 8, top: 204 }],
    ['near the right edge', [1440, 200], { left: 1440 - 296, top: 204 }],
    ['near the bottom', [600, 880], { left: 320, top: 900 - 520 }],
    ['above the top', [600, -50], { left: 320, top: 8 }],
  ]
  test.each(cases)('%s', (_, [x, y], want) => expect(menuPlacement(x, y, 1440, 900)).toEqual(want))
})

describe('the history note', () => {
  const oldest = at(1, 9)
  const day = '1 March 2024'
  const base = { held: { history: 0, backup: 0 } }
  const h = (state: string, got = 0, requests = 0) => ({ ...base, history: { state, mode: 'any', got, oldest, requests } })
  const cases: [string, Pick<ChatInfo, 'history' | 'held'>, string[], boolean][] = [
    ['nothing known', base, [], false],
    ['held from the phone', { held: { history: 1, backup: 0 } }, ['1 older message saved from your phone is being added.'], false],
    ['asking, some in', h('asking', 12, 2), [`Asking your phone for older messages: 12 so far, back to ${day}.`], false],
    ['asking, none yet', h('asking', 0, 1), ['Asking your phone for older messages. The first ones arrive within a minute or two while the phone is online.'], false],
    ['waiting, not asked', h('waiting'), ['Its older messages will be asked for from your phone in a moment.'], true],
    ['no anchor', h('no_anchor'), ['Older messages can be asked for from your phone once this chat has one message here to start from (the next one sent or received).'], false],
    ['off', h('off'), ['Asking your phone for older messages is turned off in Settings.'], true],
    ['night, some in', h('night', 40), [`40 older messages so far, back to ${day}. The rest are asked for tonight, between 1 and 6 am, so your phone isn’t busy syncing all day.`], true],
    ['night, none', h('night'), ['Its older messages are asked for from your phone tonight, between 1 and 6 am, so your phone isn’t busy syncing all day.'], true],
    ['done', h('done', 300), [`Your phone has sent everything it has for this chat (300 older messages, back to ${day}).`], false],
    ['done with nothing', h('done'), [], false],
  ]
  test.each(cases)('%s', (_, chat, want, button) => {
    expect(historySentences(chat)).toEqual(want)
    expect(offersHistoryNow(chat)).toBe(button)
  })
})

describe('the not-tracked panel', () => {
  const cases: [string, Pick<ChatInfo, 'count' | 'holdDays' | 'heldMedia' | 'heldNext'>, string, string][] = [
    [
      'nothing saved, kept for good',
      { count: 0, holdDays: 0, heldMedia: 0, heldNext: 0 },
      'Pellistan keeps its name and when it was last active, nothing more. Track it to see its messages, save its photos and files, and bring in its older history from your phone.',
      'Its recent photos and files are downloaded and kept, in case you track it.',
    ],
    [
      'one message, files kept for good',
      { count: 1, holdDays: 0, heldMedia: 3, heldNext: 0 },
      'Pellistan keeps its name and when it was last active, nothing more. 1 message saved earlier is kept, hidden. Track it to see its messages, save its photos and files, and bring in its older history from your phone.',
      'Its recent photos and files are downloaded and kept (3 files so far), in case you track it.',
    ],
    [
      'held for a while',
      { count: 5, holdDays: 14, heldMedia: 1, heldNext: at(20, 12) },
      'Pellistan keeps its name and when it was last active, nothing more. 5 messages saved earlier are kept, hidden. Track it to see its messages, save its photos and files, and bring in its older history from your phone.',
      '1 photo or file is held in case you track it. Each is let go 14 days after it was sent; the first on 20 March 2024.',
    ],
    [
      'thousands, with their separators',
      { count: 2508, holdDays: 14, heldMedia: 1200, heldNext: at(20, 12) },
      'Pellistan keeps its name and when it was last active, nothing more. 2,508 messages saved earlier are kept, hidden. Track it to see its messages, save its photos and files, and bring in its older history from your phone.',
      '1,200 photos and files are held in case you track it. Each is let go 14 days after it was sent; the first on 20 March 2024.',
    ],
    ['nothing held', { count: 0, holdDays: 7, heldMedia: 0, heldNext: 0 }, expect.any(String) as unknown as string, 'Its photos and files are held 7 days in case you track it, then let go.'],
  ]
  test.each(cases)('%s', (_, chat, body, small) => expect(notTrackedLines(chat)).toEqual({ body, small }))
})

describe('which message shows its own head', () => {
  const prev = msg(1, { ts: at(5, 10) })
  const cases: [string, ApiMsg, boolean][] = [
    ['exactly five minutes later', msg(2, { ts: at(5, 10, 5) }), true],
    ['five minutes and 1 ms later', msg(2, { ts: at(5, 10, 5, 0, 1) }), false],
    ['at the same moment', msg(2, { ts: at(5, 10) }), true],
    ['with a quote', msg(2, { ts: at(5, 10, 1), quote: { text: 'earlier' } }), false],
    ['another sender', msg(2, { ts: at(5, 10, 1), who: { id: 'p2', name: 'Rahim', color: 2 } }), false],
    ['same id under another name', msg(2, { ts: at(5, 10, 1), who: { id: 'p1', name: 'Karim', color: 1 } }), false],
  ]
  test.each(cases)('%s', (_, m, continues) => expect(continuesPrevious(prev, m)).toBe(continues))
  test('across midnight', () => {
    expect(continuesPrevious(msg(1, { ts: at(5, 23, 58) }), msg(2, { ts: at(6, 0, 1) }))).toBe(false)
  })
})

describe('the transcript', () => {
  test('albums fold into their first loaded member, days get separators, heads follow the rule', () => {
    const list = [
      msg(1, { ts: at(5, 10) }),
      msg(2, { ts: at(5, 10, 2), kind: 'image', text: undefined, album: [3, 4], media: { status: 'stored' } }),
      msg(3, { ts: at(5, 10, 2), kind: 'image', text: undefined, album: [2, 4], media: { status: 'stored' } }),
      msg(4, { ts: at(5, 10, 2), kind: 'image', text: undefined, album: [2, 3], media: { status: 'stored' } }),
      msg(5, { ts: at(6, 9) }),
    ]
    const { entries, leaderOf } = transcriptEntries(list)
    expect(entries.map((e) => (e.kind === 'day' ? 'day' : `${e.m.id}${e.first ? '*' : ''}${e.group ? '+' + e.group.map((g) => g.id).join(',') : ''}`))).toEqual([
      'day',
      '1*',
      '2+3,4',
      'day',
      '5*',
    ])
    expect([...leaderOf]).toEqual([
      [3, 2],
      [4, 2],
    ])
  })
  test('pages add no message twice', () => {
    const have = [msg(3), msg(4)]
    expect(mergePage(have, [msg(1), msg(2), msg(3)], 'older').map((m) => m.id)).toEqual([1, 2, 3, 4])
    expect(mergePage(have, [msg(4), msg(5)], 'newer').map((m) => m.id)).toEqual([3, 4, 5])
  })
})

describe('reply lines', () => {
  test.each([
    [0, 44],
    [30, 37],
    [90, 30],
    [100000, 8],
  ])('a line of %i px bows to x %f', (d, x) => expect(replyBow(d)).toBeCloseTo(x, 5))

  test('the active thread holds the parents and every loaded descendant', () => {
    const byId = new Map<number, ApiMsg>(
      [msg(1, { replies: [2] }), msg(2, { replyTo: 1, replies: [3, 4] }), msg(3, { replyTo: 2, replies: [5] }), msg(4, { replyTo: 2 }), msg(5, { replyTo: 3 }), msg(6)].map((m) => [m.id, m]),
    )
    expect([...activeThread(3, byId)].sort()).toEqual([1, 2, 3, 5])
    expect([...activeThread(2, byId)].sort()).toEqual([1, 2, 3, 4, 5])
  })
  test('parents are followed at most 80 steps', () => {
    const byId = new Map<number, ApiMsg>(Array.from({ length: 100 }, (_, i) => [i + 1, msg(i + 1, i === 0 ? {} : { replyTo: i })]))
    expect(activeThread(100, byId).size).toBe(81)
  })
})

describe('find in chat', () => {
  test.each([
    [0, -1, false, 'No matches'],
    [5, 4, false, '1 of 5'],
    [5, 0, false, '5 of 5'],
    [5000, 4999, true, '1 of 5000 (the first; there are more)'],
  ])('%i matches at %i', (count, index, cut, want) => expect(findCounter(count, index, cut)).toBe(want))
  test.each([
    ['Enter from the newest goes one older', 4, true, 3],
    ['Enter at the oldest wraps to the newest', 0, true, 4],
    ['Shift+Enter at the newest wraps to the oldest', 4, false, 0],
  ])('%s', (_, index, earlier, want) => expect(stepMatch(index, 5, earlier)).toBe(want))
})

describe('going to a day', () => {
  test.each([
    ['2024-03-05', at(5, 0)],
    ['2024-02-29', new Date(2024, 1, 29).getTime()],
    ['2024-02-30', null],
    ['2023-02-29', null],
    ['2024-3-5', null],
    ['05/03/2024', null],
    ['', null],
  ])('%s', (text, want) => expect(dayStart(text)).toBe(want))

  test.each([
    ['the day has messages', at(5, 0), [msg(1, { ts: at(4, 22) }), msg(2, { ts: at(5, 9) })], null],
    ['a silent day', at(5, 0), [msg(1, { ts: at(4, 22) }), msg(2, { ts: at(7, 9) })], 'Nothing was said on 5 March 2024. This is the next day with messages, 7 March 2024.'],
    ['after the last', at(9, 0), [msg(1, { ts: at(4, 22) })], 'Nothing was said on or after 9 March 2024. These are the last messages.'],
  ])('%s', (_, asked, list, want) => expect(atToast(asked, list)).toBe(want))
})

describe('the chat list filters', () => {
  const row = (id: string, name: string, keep: 'full' | 'latest') => ({ id, name, keep, group: false, export: false, count: 0, media: 0, from: 0, to: 0, held: 0, pinned: false }) as ChatRow
  const chats = [row('a', 'Service team', 'full'), row('b', 'Sales', 'latest'), row('c', 'Night shift', 'full')]
  test.each([
    ['all', '', 'all', ['a', 'b', 'c']],
    ['find ignores case and spaces around', '  SERV ', 'all', ['a']],
    ['tracked only', '', 'full', ['a', 'c']],
    ['both at once', 's', 'latest', ['b']],
  ] as const)('%s', (_, find, keep, want) => expect(filterChats(chats, find, keep).map((c) => c.id)).toEqual(want))
})

describe('the thread panel', () => {
  test('replies hang under their parent, depth first, indented at most 8 steps', () => {
    const chain = Array.from({ length: 11 }, (_, i) => msg(i + 10, i === 0 ? {} : { replyTo: i + 9 }))
    const side = msg(50, { replyTo: 10 })
    const tree = threadTree(10, [side, ...chain])
    expect(tree.map((n) => n.m.id)).toEqual([10, 50, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20])
    expect(tree.map((n) => n.depth)).toEqual([0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8])
  })
  test('what a chat holds', () => {
    expect(contentsSentence({ text: 1, photo: 2, video: 0, voice: 1, file: 0, deleted: 3, deletedKept: 3, other: 0 })).toBe(
      '1 text message, 2 photos, 1 voice message, 3 deleted (kept here).',
    )
  })
})

describe('the Save link', () => {
  test.each([
    ['a chat with a sender and media kinds', { chats: 'c@g.us', people: 'p1', kinds: ['photo', 'video', 'voice', 'file'] }, '', '', 'html', 'Service team', '/export?chats=c%40g.us&people=p1&kinds=photo%2Cvideo%2Cvoice%2Cfile&title=Service+team'],
    ['no sender, an empty kind list', { chats: 'c@g.us', people: '', kinds: [] }, '', '', 'html', 'this chat', '/export?chats=c%40g.us&title=this+chat'],
    ['search dates from the boxes', { q: 'fridge', from: '2024-01-01', to: '2024-02-01', codes: true }, '2024-01-01', '2024-02-01', 'html', 'x', '/export?q=fridge&codes=1&from=2024-01-01&to=2024-02-01&title=x'],
    ['an emptied box drops its date', { q: 'fridge', from: '2024-01-01', to: '2024-02-01' }, '', '2024-02-01', 'html', 'x', '/export?q=fridge&to=2024-02-01&title=x'],
    ['the title goes with the csv', { code: '4711002AB1234' }, '', '', 'csv', '4711002AB1234', '/export?code=4711002AB1234&format=csv&title=4711002AB1234'],
  ] as const)('%s', (_, params, from, to, format, what, want) => expect(exportAddress(params, from, to, format, what)).toBe(want))
})

test('the chat list’s keys move its one Tab stop and stay within the list', () => {
  const rows: [string, number, number, number | null][] = [
    ['ArrowDown', 0, 40, 1],
    ['ArrowDown', 39, 40, 39],
    ['ArrowUp', 5, 40, 4],
    ['ArrowUp', 0, 40, 0],
    ['Home', 17, 40, 0],
    ['End', 3, 40, 39],
    ['Enter', 3, 40, null],
    ['a', 3, 40, null],
    ['ArrowDown', 0, 0, null],
  ]
  for (const [key, i, n, want] of rows) expect(listKeyMove(key, i, n), `${key} from ${i} of ${n}`).toBe(want)
})

describe('a history note put away', () => {
  const chat = (id: string, state?: string) => ({ id, history: state ? { state, mode: 'night', got: 0, oldest: 0, requests: 0 } : undefined }) as Pick<ChatInfo, 'id' | 'history'>
  test('stays away for its chat at its stage, and shows again at the next stage or for another chat', () => {
    localStorage.clear()
    putNoteAway(noteAwayKey(chat('a@g.us', 'night')))
    expect(isNoteAway(noteAwayKey(chat('a@g.us', 'night')))).toBe(true)
    expect(isNoteAway(noteAwayKey(chat('a@g.us', 'done')))).toBe(false)
    expect(isNoteAway(noteAwayKey(chat('b@g.us', 'night')))).toBe(false)
  })
  test('a broken stored list counts as none put away', () => {
    localStorage.setItem('pellistan.notes.away', '{not a list')
    expect(isNoteAway(noteAwayKey(chat('a@g.us', 'night')))).toBe(false)
    putNoteAway(noteAwayKey(chat('a@g.us', 'night')))
    expect(isNoteAway(noteAwayKey(chat('a@g.us', 'night')))).toBe(true)
  })
})

test('the chat list’s Tab stop is on a drawn row, whatever is scrolled away', () => {
  const drawn = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => ({ index: from + i }))
  const rows: [string, number, { index: number }[], number | undefined, number][] = [
    ['the open chat, drawn', 3, drawn(0, 20), 0, 3],
    ['the open chat scrolled away below', 3, drawn(30, 58), 38, 38],
    ['the open chat scrolled away above', 50, drawn(0, 20), 2, 2],
    ['the view not known yet', 50, drawn(0, 20), undefined, 0],
    ['the view outside what is drawn', 50, drawn(0, 20), 30, 0],
    ['nothing drawn yet', 3, [], undefined, 3],
  ]
  for (const [label, wanted, items, inView, want] of rows) expect(tabStopOf(wanted, items, inView), label).toBe(want)
})

test('the day picker opens under its button, its right edge at the button’s, inside the window', () => {
  const rows: [string, { right: number; bottom: number }, number, { left: number; top: number }][] = [
    ['a button well inside', { right: 900, bottom: 60 }, 1366, { left: 600, top: 64 }],
    ['a button near the left edge', { right: 120, bottom: 60 }, 1366, { left: 8, top: 64 }],
    ['a narrow window: 8 px from its right edge', { right: 380, bottom: 100 }, 320, { left: 12, top: 104 }],
    ['a window narrower than the picker: at its left edge', { right: 280, bottom: 100 }, 300, { left: 8, top: 104 }],
    ['a button past the window’s edge', { right: 1400, bottom: 60 }, 1366, { left: 1058, top: 64 }],
  ]
  for (const [label, button, width, want] of rows) expect(pickerPlace(button, { width }), label).toEqual(want)
})
