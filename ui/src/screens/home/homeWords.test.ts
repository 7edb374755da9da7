import { describe, expect, it } from 'vitest'
import type { HomeAnswer, KindCounts } from '../../api/types'
import { caseCardShown, checksSentence, facts, headline, showSetup, todayWords } from './homeWords'

const noKinds: KindCounts = { text: 0, photo: 0, video: 0, voice: 0, file: 0, deleted: 0, deletedKept: 0, other: 0 }
const from = new Date(2024, 2, 5, 10, 0).getTime()

function totals(messages: number, people: number, chats: number, kinds: Partial<KindCounts> = {}): Pick<HomeAnswer, 'totals' | 'range'> {
  return { totals: { messages, people, chats, kinds: { ...noKinds, ...kinds } }, range: { from, to: from } }
}

describe('the headline', () => {
  it.each([
    ['empty archive', totals(0, 0, 0), 'Your archive is ready to fill.', 'Link WhatsApp below and new messages start arriving here. Bring in an iPhone backup to add everything older, photos included.'],
    [
      'empty archive, linked',
      { ...totals(0, 0, 0), setup: { linked: true } },
      'Your archive is ready to fill.',
      'WhatsApp is linked, so new messages start arriving here as they are sent. Bring in an iPhone backup to add everything older, photos included.',
    ],
    ['no media', totals(1, 1, 1), 'Everything since 5 March 2024.', '1 message from 1 person in 1 chat.'],
    ['1 photo and 2 voice messages', totals(12, 3, 2, { photo: 1, voice: 2 }), 'Everything since 5 March 2024.', '12 messages from 3 people in 2 chats, with 1 photo and 2 voice messages.'],
    ['every kind, thousands', totals(12345, 2, 40, { photo: 1500, video: 2, voice: 3, file: 1 }), 'Everything since 5 March 2024.', '12,345 messages from 2 people in 40 chats, with 1,500 photos, 2 videos, 3 voice messages and 1 file.'],
    ['one video', totals(5, 2, 1, { video: 1 }), 'Everything since 5 March 2024.', '5 messages from 2 people in 1 chat, with 1 video.'],
  ])('%s', (_label, h, heading, text) => {
    expect(headline(h)).toEqual({ heading, text })
  })
})

describe('the status line after the label', () => {
  it.each([
    ['ok with messages today', 'ok', 3, ' · 3 messages today'],
    ['ok with one', 'ok', 1, ' · 1 message today'],
    ['ok with none', 'ok', 0, ''],
    ['waiting', 'wait', 7, ''],
    ['broken link', 'bad', 7, ''],
  ] as const)('%s', (_label, tone, today, words) => {
    expect(todayWords({ tone }, today)).toBe(words)
  })
})

describe('the facts', () => {
  const media = { saved: 0, waiting: 0, bytes: 0, notYet: 0, notKept: 0, unreadable: 0, lost: 0 }
  it.each([
    ['only the two that always show', {}, {}, [['0 people', '/people'], ['0 photos, videos and files saved', '/photos']]],
    [
      'every fact',
      { saved: 1200, bytes: 3 * 2 ** 20, notYet: 2, notKept: 1000, unreadable: 1, lost: 4 },
      { deletedKept: 1 },
      [
        ['0 people', '/people'],
        ['1,200 photos, videos and files saved (3.0 MB)', '/photos'],
        ['2 not saved yet (an iPhone backup usually has them)', '/settings#old-messages'],
        ['1,000 not downloaded: their chats aren’t tracked', '/chats'],
        ['1 in a backup but couldn’t be read (tried again next time)', '/settings#safety'],
        ['4 no longer on the phone or WhatsApp', '/settings#safety'],
        ['1 deleted message you can still read', '/search?kinds=deleted'],
      ],
    ],
    ['two deleted messages', {}, { deletedKept: 2 }, [['0 people', '/people'], ['0 photos, videos and files saved', '/photos'], ['2 deleted messages you can still read', '/search?kinds=deleted']]],
  ])('%s', (_label, m, kinds, want) => {
    const h = { ...totals(1, 0, 1, kinds), media: { ...media, ...m } }
    expect(facts(h).map((f) => [f.text, f.to])).toEqual(want)
  })
})

describe('the set-up steps', () => {
  it.each([
    ['fresh', { linked: false, backupImported: false, autostart: false }, true],
    ['linked only', { linked: true, backupImported: false, autostart: true }, true],
    ['all done', { linked: true, backupImported: true, autostart: true }, false],
    ['packaged: no start at login offered', { linked: true, backupImported: true, autostart: undefined }, false],
    ['start at login off', { linked: true, backupImported: true, autostart: false }, true],
  ])('%s', (_label, s, shown) => {
    expect(showSetup({ exportImported: false, backupsFound: 0, ...s })).toBe(shown)
  })
})

describe('the complaints card', () => {
  const base = { all: 0, unread: 0, doubtful: 0, month: '2024-03', thisMonth: 0, lastMonth: 0, top: [], unsorted: 0, day: 1 }
  it.each([
    ['no answer', undefined, false],
    ['no cases, nothing unread', base, false],
    ['only unread posts', { ...base, unread: 2 }, true],
    ['cases', { ...base, all: 1 }, true],
  ])('%s', (_label, s, shown) => {
    expect(caseCardShown(s)).toBe(shown)
  })
  it.each([
    ['nothing waits', 0, 0, ''],
    ['one unread', 1, 0, '1 post looks like a complaint but couldn’t be read. They’re waiting under Checks.'],
    ['doubtful cases', 0, 3, '3 cases have something it isn’t sure of. They’re waiting under Checks.'],
    ['both', 2, 1, '2 posts look like a complaint but couldn’t be read; 1 case has something it isn’t sure of. They’re waiting under Checks.'],
  ])('%s', (_label, unread, doubtful, want) => {
    expect(checksSentence({ unread, doubtful })).toBe(want)
  })
})
