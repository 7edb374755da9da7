// The posts screen's rules: the role's words, the query, a label's column key
// (the server's own rule, checked against the same table), the lede lines and
// what a report shows.
import type { ApiMsg, PostColumn, PostReport, PostSource } from '../../api/types'
import type { QueryValue } from '../../api/client'
import { countOf } from '../../lib/format'

export type PostRole = 'tests' | 'other'

export interface RoleWords {
  title: string
  one: string
  many: string
  lede: string
  mark: string
}

export const roleWords: Record<PostRole, RoleWords> = {
  tests: {
    title: 'Test reports',
    one: 'report',
    many: 'reports',
    lede: 'What’s posted in your test-report chats, one report per person’s post with the photos and videos sent with it.',
    mark: 'Test reports',
  },
  other: {
    title: 'Other chats',
    one: 'post',
    many: 'posts',
    lede: 'What’s posted in the chats marked “Other”, put together the same way.',
    mark: 'Other',
  },
}

/** The page address's choices. */
export interface PostChoices {
  q: string
  chats: string
  from: string
  to: string
  media: string
  code: string
  view: string
}

export function choicesOf(params: URLSearchParams): PostChoices {
  const get = (k: string) => params.get(k) ?? ''
  return { q: get('q'), chats: get('chats'), from: get('from'), to: get('to'), media: get('media'), code: get('code'), view: get('view') }
}

/** The request's query: the settled words and the address's choices, empty keys left out by queryString. */
export function postsQuery(role: PostRole, words: string, c: PostChoices): Record<string, QueryValue> {
  return { role, q: words, chats: c.chats, from: c.from, to: c.to, code: c.code, media: c.media === '1' ? '1' : '' }
}

export function isFiltered(words: string, c: PostChoices): boolean {
  return [words, c.chats, c.from, c.to, c.media, c.code].some((v) => v !== '')
}

/** The address after a change: each given key set when not empty, else removed. */
export function changedParams(params: URLSearchParams, change: Record<string, string>): URLSearchParams {
  const next = new URLSearchParams(params)
  for (const [k, v] of Object.entries(change)) {
    if (v !== '') next.set(k, v)
    else next.delete(k)
  }
  return next
}

// White space as the server counts it: ASCII white space, U+0085 and the
// Unicode separators; a byte-order mark is no white space.
const space = /[\t-\r \u0085\p{Zs}\u2028\u2029]/u
const spaces = /[\t-\r \u0085\p{Zs}\u2028\u2029]+/gu
const ends = (c: string) => c === ' ' || c === '.' || c === ':' || c === '-' || c === '#'

/** One character in lower case, mapped alone as the server maps it (no context, one character). */
function lowerOne(c: string): string {
  const l = c.toLowerCase()
  return Array.from(l)[0] ?? c
}

/**
 * A label's column key: trimmed, in lower case, without blanks, full stops,
 * colons, hyphens and "#" at its ends, each inner run of white space one blank.
 */
export function labelKey(label: string): string {
  let chars = Array.from(label)
  let a = 0
  let b = chars.length
  while (a < b && space.test(chars[a]!)) a++
  while (b > a && space.test(chars[b - 1]!)) b--
  chars = chars.slice(a, b).map(lowerOne)
  a = 0
  b = chars.length
  while (a < b && ends(chars[a]!)) a++
  while (b > a && ends(chars[b - 1]!)) b--
  return chars
    .slice(a, b)
    .join('')
    .split(spaces)
    .filter((w) => w !== '')
    .join(' ')
}

/** The lede line after the choices: the count, then the tracked chats. */
export function countLine(total: number, filtered: boolean, w: RoleWords): string {
  return countOf(total, w.one, w.many) + (filtered ? ' match' : '')
}

/** The warning about chats of the role that aren't kept in full. */
export function untrackedLine(chats: readonly PostSource[], w: RoleWords): string {
  const names = chats.filter((c) => !c.tracked).map((c) => c.name)
  if (names.length === 0) return ''
  const one = names.length === 1
  return (
    names.join(', ') +
    ' ' +
    (one ? 'is' : 'are') +
    ' marked ' +
    w.mark.toLowerCase() +
    ' but not tracked, so ' +
    (one ? 'its' : 'their') +
    ' posts aren’t shown. Track ' +
    (one ? 'it' : 'them') +
    ' from the chat’s ⋯ menu.'
  )
}

export function columnsNote(columns: readonly PostColumn[], w: RoleWords): string {
  return (
    'Columns are the labels written again and again in these chats (' +
    columns.map((c) => c.label).join(', ') +
    '): any line like “Model: …” is read as a label and its value. Messages from the same person within 10 minutes of each other are taken as one ' +
    w.one +
    '.'
  )
}

export function mediaMessages(r: PostReport): ApiMsg[] {
  return r.messages.filter((m) => !!m.media)
}

/** The words sent with a photo or file, shown under it: its caption, or its text where an export gave the words as the message's own. */
export function mediaWords(m: ApiMsg): string {
  return m.caption || m.text || ''
}

/** The messages whose words are the report's text: a photo's or file's words stand under it instead. */
export function textMessages(r: PostReport): ApiMsg[] {
  return r.messages.filter((m) => !m.media && (!!m.text || !!m.caption))
}

/** The report's fields that are columns of the answer, in the report's order. */
export function shownFields(r: PostReport, columns: readonly PostColumn[]): [string, string][] {
  const keys = new Set(columns.map((c) => c.key))
  return Object.entries(r.fields ?? {}).filter(([label]) => keys.has(labelKey(label)))
}

/** The report's text: its rest when fields are shown, else its messages' words. */
export function reportText(r: PostReport, fieldsShown: boolean): string {
  if (fieldsShown) return r.rest ?? ''
  return textMessages(r)
    .map((m) => [m.caption ?? '', m.text ?? ''].filter((t) => t !== '').join('\n'))
    .filter((t) => t !== '')
    .join('\n\n')
}

/** One table row's cells by column key; a later label of the same key wins. */
export function fieldsByKey(r: PostReport): Map<string, string> {
  const out = new Map<string, string>()
  for (const [label, value] of Object.entries(r.fields ?? {})) out.set(labelKey(label), value)
  return out
}

export function firstText(r: PostReport): string {
  for (const m of r.messages) {
    if (m.text) return m.text
    if (m.caption) return m.caption
  }
  return ''
}

/** A cell short enough to keep on one line. */
export function isShort(value: string): boolean {
  return Array.from(value).length <= 16
}
