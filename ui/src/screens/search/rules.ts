// The search screen's rules: what the address asks, how a choice changes it,
// and how a result is worded. Kept free of React so they can be checked alone.
import * as browse from '../../api/browse'
import { pathTo, queryString, type Ask } from '../../api/client'
import type { ApiMsg, SearchAnswer, SearchPageAnswer } from '../../api/types'
import { countOf, formatDate, formatMonth, isoDay, previewKindWord, snippetAround } from '../../lib/format'

/** The kinds in the order the screen shows them. */
export const searchKinds: [string, string][] = [
  ['text', 'Text'],
  ['photo', 'Photos'],
  ['video', 'Videos'],
  ['voice', 'Voice messages'],
  ['file', 'Files'],
  ['deleted', 'Deleted messages'],
  ['other', 'Other'],
]

export interface SearchChoices {
  q: string
  people: string[]
  chats: string[]
  kinds: string[]
  from: string
  to: string
  codes: boolean
  sort: 'oldest' | ''
  page: number
}

const list = (v: string | null) => (v ? v.split(',').filter((s) => s !== '') : [])

export function readChoices(params: URLSearchParams): SearchChoices {
  const page = Number.parseInt(params.get('page') ?? '', 10)
  return {
    q: params.get('q') ?? '',
    people: list(params.get('people')),
    chats: list(params.get('chats')),
    kinds: list(params.get('kinds')),
    from: params.get('from') ?? '',
    to: params.get('to') ?? '',
    codes: params.get('codes') === '1',
    sort: params.get('sort') === 'oldest' ? 'oldest' : '',
    page: Number.isFinite(page) && page > 1 ? page : 1,
  }
}

/** Something narrows the search beyond the words. */
export function hasChoices(c: SearchChoices): boolean {
  return c.people.length > 0 || c.chats.length > 0 || c.kinds.length > 0 || c.from !== '' || c.to !== '' || c.codes
}

/** Order and page alone ask nothing. */
export function asksSomething(c: SearchChoices): boolean {
  return c.q.trim() !== '' || hasChoices(c)
}

function keysOf(c: SearchChoices) {
  return {
    q: c.q,
    people: c.people,
    chats: c.chats,
    kinds: c.kinds,
    from: c.from,
    to: c.to,
    codes: c.codes,
    sort: c.sort,
    page: c.page > 1 ? c.page : '',
  }
}

/** The request for these choices, or null when nothing is asked. */
export function searchRequest(c: SearchChoices): Ask<SearchAnswer> | null {
  return asksSomething(c) ? browse.search(keysOf(c)) : null
}

/** The request for the same page alone, answered before the whole search is counted. */
export function searchPageRequest(c: SearchChoices): Ask<SearchPageAnswer> | null {
  return asksSomething(c) ? browse.searchPage(keysOf(c)) : null
}

/**
 * The screen's title: while only the page has come, that nothing was found
 * (an empty first page) or that the matches are being counted.
 */
export function searchTitle(whole: Pick<SearchAnswer, 'total'> | undefined, page: SearchPageAnswer | undefined, pageNumber: number): string {
  if (whole) return whole.total === 0 ? 'Nothing found' : countOf(whole.total, 'message')
  if (!page) return 'Searching…'
  return page.results.length === 0 && pageNumber <= 1 ? 'Nothing found' : 'Counting the messages found…'
}

/** The page address after a change; every change but a page change goes back to page 1. */
export function changedAddress(c: SearchChoices, change: Partial<SearchChoices>): string {
  const next = { ...c, ...change }
  if (!('page' in change)) next.page = 1
  return '/search' + queryString(keysOf(next))
}

/** The list with the value added, or taken out when it is there. */
export function toggled(values: readonly string[], value: string): string[] {
  return values.includes(value) ? values.filter((v) => v !== value) : [...values, value]
}

/** The first and last local day of a "YYYY-MM" month. */
export function monthDays(month: string): { from: string; to: string } {
  const [y, m] = month.split('-').map((s) => Number.parseInt(s, 10)) as [number, number]
  return { from: isoDay(new Date(y, m - 1, 1).getTime()), to: isoDay(new Date(y, m, 0).getTime()) }
}

export interface MonthBar {
  month: string
  count: number
  /** Height in percent, never below 6. */
  height: number
  label: string
  short: string
}

const shortMonths = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec']

export function monthBars(months: readonly [string, number][]): MonthBar[] {
  const top = Math.max(1, ...months.map(([, n]) => n))
  return months.map(([month, count]) => {
    const [y, m] = month.split('-').map((s) => Number.parseInt(s, 10)) as [number, number]
    return {
      month,
      count,
      height: Math.max(6, (count / top) * 100),
      label: `${formatMonth(new Date(y, m - 1, 1).getTime())}: ${count}`,
      short: `${shortMonths[m - 1] ?? ''} ${y}`,
    }
  })
}

function dayMs(iso: string): number {
  const [y, m, d] = iso.split('-').map((s) => Number.parseInt(s, 10)) as [number, number, number]
  return new Date(y, m - 1, d).getTime()
}

/** The line under the title: the words, the dates and the order. */
export function searchDescription(c: SearchChoices, total: number, shown: number): string {
  const parts: string[] = []
  if (c.q.trim() !== '') parts.push(`“${c.q.trim()}”`)
  if (c.from !== '' && c.from === c.to) parts.push('on ' + formatDate(dayMs(c.from)))
  else {
    if (c.from !== '') parts.push('from ' + formatDate(dayMs(c.from)))
    if (c.to !== '') parts.push('until ' + formatDate(dayMs(c.to)))
  }
  let line = parts.length > 0 ? parts.join(' ') : 'Everything matching your choices'
  if (total > 1 && shown > 0) line += `, ${c.sort === 'oldest' ? 'oldest' : 'newest'} first`
  return line
}

export function pagerWords(sort: SearchChoices['sort']): { previous: string; next: string } {
  return sort === 'oldest' ? { previous: 'Earlier', next: 'Later' } : { previous: 'Newer', next: 'Older' }
}

export function pageCount(total: number, per: number): number {
  return per > 0 ? Math.ceil(total / per) : 1
}

/** Where a result leads: the message in its chat, with the words to highlight. */
export function resultLink(m: Pick<ApiMsg, 'chat' | 'id'>, terms: readonly string[]): string {
  const words = terms.filter((t) => t !== '').join(' ')
  return pathTo('/chats', m.chat) + queryString({ m: m.id, q: words })
}

/** The text a result shows: caption and text on one line, cut around the first word found. */
export function resultExcerpt(m: Pick<ApiMsg, 'text' | 'caption'>, terms: readonly string[]): string {
  const whole = [m.caption ?? '', m.text ?? '']
    .join('\n')
    .trim()
    .replace(/\s*\n\s*/g, ' · ')
  return whole === '' ? '' : snippetAround(whole, terms, 260, 80)
}

/** What a result without text says instead. */
export function resultStandIn(m: Pick<ApiMsg, 'gone' | 'media' | 'kind'>): string {
  if (m.gone) return 'Deleted before the archive saw it.'
  if (m.media) return m.media.name ? m.media.name : 'A ' + previewKindWord(m.kind)
  return ''
}
