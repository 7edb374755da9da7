import { describe, expect, test } from 'vitest'
import type { ApiMsg } from '../../api/types'
import {
  changedAddress,
  monthBars,
  monthDays,
  pagerWords,
  readChoices,
  resultExcerpt,
  resultLink,
  resultStandIn,
  searchDescription,
  searchPageRequest,
  searchRequest,
  searchTitle,
  toggled,
} from './rules'

const choicesOf = (address: string) => readChoices(new URLSearchParams(address))

describe('what the address asks', () => {
  const cases: [string, string, string | null][] = [
    ['nothing at all', '', null],
    ['only the order', 'sort=oldest', null],
    ['only a page', 'page=3', null],
    ['order and page', 'sort=oldest&page=2', null],
    ['blank words', 'q=%20%20', null],
    ['words', 'q=pump', '/api/search?q=pump'],
    ['codes only', 'codes=1', '/api/search?codes=1'],
    ['a date only', 'to=2024-02-29', '/api/search?to=2024-02-29'],
    ['lists kept joined, page 1 left out', 'kinds=photo,video&page=1', '/api/search?kinds=photo%2Cvideo'],
    ['words with order and page', 'q=a%26b&sort=oldest&page=2', '/api/search?q=a%26b&sort=oldest&page=2'],
  ]
  test.each(cases)('%s', (_, address, want) => expect(searchRequest(choicesOf(address))).toBe(want))
})

describe('the page alone', () => {
  const cases: [string, string, string | null][] = [
    ['nothing asked', 'sort=oldest', null],
    ['words', 'q=pump', '/api/search?q=pump&part=page'],
    ['words with order and page', 'q=pump&sort=oldest&page=2', '/api/search?q=pump&sort=oldest&page=2&part=page'],
  ]
  test.each(cases)('%s', (_, address, want) => expect(searchPageRequest(choicesOf(address))).toBe(want))
})

describe('the title while the answers come', () => {
  const page = (n: number) => ({ results: Array.from({ length: n }, (_, i) => ({ id: i }) as ApiMsg), terms: [] })
  const cases: [string, Parameters<typeof searchTitle>, string][] = [
    ['nothing yet', [undefined, undefined, 1], 'Searching…'],
    ['the page, with results', [undefined, page(3), 1], 'Counting the messages found…'],
    ['an empty first page', [undefined, page(0), 1], 'Nothing found'],
    ['an empty later page', [undefined, page(0), 4], 'Counting the messages found…'],
    ['the whole answer', [{ total: 1234 }, page(3), 1], '1,234 messages'],
    ['the whole answer, one message', [{ total: 1 }, undefined, 1], '1 message'],
    ['the whole answer, none', [{ total: 0 }, page(0), 1], 'Nothing found'],
  ]
  test.each(cases)('%s', (_, args, want) => expect(searchTitle(...args)).toBe(want))
})

describe('changing a choice', () => {
  const start = choicesOf('q=pump&kinds=photo&page=4&sort=oldest')
  const cases: [string, Parameters<typeof changedAddress>[1], string][] = [
    ['a kind toggled drops the page', { kinds: toggled(start.kinds, 'video') }, '/search?q=pump&kinds=photo%2Cvideo&sort=oldest'],
    ['the last kind taken out removes the key', { kinds: toggled(start.kinds, 'photo') }, '/search?q=pump&sort=oldest'],
    ['a person chosen drops the page', { people: ['p1'] }, '/search?q=pump&people=p1&kinds=photo&sort=oldest'],
    ['codes drop the page', { codes: true }, '/search?q=pump&kinds=photo&codes=1&sort=oldest'],
    ['the order drops the page', { sort: '' }, '/search?q=pump&kinds=photo'],
    ['a page change keeps the rest', { page: 5 }, '/search?q=pump&kinds=photo&sort=oldest&page=5'],
    ['back to page 1 leaves the key out', { page: 1 }, '/search?q=pump&kinds=photo&sort=oldest'],
  ]
  test.each(cases)('%s', (_, change, want) => expect(changedAddress(start, change)).toBe(want))
})

describe('a month bar chooses the whole month in local days', () => {
  // The tests run in Dhaka (UTC+6): a UTC conversion would give the day before.
  const cases: [string, string, string][] = [
    ['2024-02', '2024-02-01', '2024-02-29'],
    ['2023-02', '2023-02-01', '2023-02-28'],
    ['2024-12', '2024-12-01', '2024-12-31'],
    ['2024-04', '2024-04-01', '2024-04-30'],
  ]
  test.each(cases)('%s', (month, from, to) => expect(monthDays(month)).toEqual({ from, to }))

  test('bars scale to the busiest month, never below 6 %, with the month and count as the tip', () => {
    const bars = monthBars([
      ['2024-01', 200],
      ['2024-02', 1],
      ['2024-03', 50],
    ])
    expect(bars.map((b) => b.height)).toEqual([100, 6, 25])
    expect(bars.map((b) => b.label)).toEqual(['January 2024: 200', 'February 2024: 1', 'March 2024: 50'])
    expect([bars[0]!.short, bars[2]!.short]).toEqual(['Jan 2024', 'Mar 2024'])
  })
})

describe('the line under the title', () => {
  const cases: [string, string, number, number, string][] = [
    ['words, newest first', 'q=pump%20leak', 12, 12, '“pump leak”, newest first'],
    ['words, oldest first', 'q=pump&sort=oldest', 3, 3, '“pump”, oldest first'],
    ['one result names no order', 'q=pump', 1, 1, '“pump”'],
    ['a page past the end names no order', 'q=pump&page=9', 3, 0, '“pump”'],
    ['one day', 'from=2024-02-29&to=2024-02-29', 0, 0, 'on 29 February 2024'],
    ['a range with words', 'q=x&from=2024-01-01&to=2024-02-29', 5, 5, '“x” from 1 January 2024 until 29 February 2024, newest first'],
    ['only an end', 'to=2024-03-01', 0, 0, 'until 1 March 2024'],
    ['no words, no dates', 'kinds=photo', 2, 2, 'Everything matching your choices, newest first'],
  ]
  test.each(cases)('%s', (_, address, total, shown, want) => expect(searchDescription(choicesOf(address), total, shown)).toBe(want))

  test('the pager names the pages by the order', () => {
    expect(pagerWords('')).toEqual({ previous: 'Newer', next: 'Older' })
    expect(pagerWords('oldest')).toEqual({ previous: 'Earlier', next: 'Later' })
  })
})

const msg = (over: Partial<ApiMsg> = {}): ApiMsg => ({ id: 42, chat: '8801711000001@s.whatsapp.net', ts: 0, who: { id: 'p', name: 'P', color: 1 }, kind: 'text', ...over })

describe('a result', () => {
  test('its link opens the message in its chat and carries the words, encoded', () => {
    expect(resultLink(msg(), ['pump', 'leak'])).toBe('/chats/8801711000001%40s.whatsapp.net?m=42&q=pump+leak')
    expect(resultLink(msg(), ['a&b', '#5'])).toBe('/chats/8801711000001%40s.whatsapp.net?m=42&q=a%26b+%235')
    expect(resultLink(msg(), [])).toBe('/chats/8801711000001%40s.whatsapp.net?m=42')
    const back = new URLSearchParams(resultLink(msg(), ['a&b', '#5']).split('?')[1])
    expect(back.get('q')).toBe('a&b #5')
  })

  const long = 'x'.repeat(200) + ' Pump failed here ' + 'y'.repeat(182)
  const cases: [string, Partial<ApiMsg>, string[], string][] = [
    ['short text whole', { text: 'hello' }, ['x'], 'hello'],
    ['caption and text on one line', { caption: ' the label ', text: 'line one \n  line two\n' }, [], 'the label · line one · line two'],
    ['long text without the word: the start and an ellipsis', { text: 'a'.repeat(300) }, ['zzz'], 'a'.repeat(260) + '…'],
    ['long text: 80 before the word, ellipses both sides', { text: long }, ['pump'], '…' + long.slice(121, 381) + '…'],
    ['word near the start: no leading ellipsis', { text: 'Pump ' + 'z'.repeat(300) }, ['pump'], ('Pump ' + 'z'.repeat(300)).slice(0, 260) + '…'],
  ]
  test.each(cases)('%s', (_, over, terms, want) => expect(resultExcerpt(msg(over), terms)).toBe(want))

  test('the 400-character text is cut to 260 around the word', () => {
    expect(long.length).toBe(400)
    const cut = resultExcerpt(msg({ text: long }), ['PUMP'])
    expect(cut.length).toBe(262)
    expect(cut).toContain('Pump failed here')
  })

  const standIns: [string, Partial<ApiMsg>, string][] = [
    ['gone', { gone: true, kind: 'revoked' }, 'Deleted before the archive saw it.'],
    ['a named file', { kind: 'document', media: { status: 'stored', name: 'report.pdf' } }, 'report.pdf'],
    ['a photo without a name', { kind: 'image', media: { status: 'stored' } }, 'A photo'],
    ['a voice message', { kind: 'ptt', media: { status: 'expired' } }, 'A voice message'],
  ]
  test.each(standIns)('without text: %s', (_, over, want) => expect(resultStandIn(msg(over))).toBe(want))
})
