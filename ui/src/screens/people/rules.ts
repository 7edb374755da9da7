// The people list's rules: who passes the find box, the three orders and a row's line.
import type { PeopleRow } from '../../api/types'
import { countOf, formatDate, isoDay } from '../../lib/format'

export type PeopleOrder = 'recent' | 'most' | 'az'

/** Passes on part of the name (any case), or on the typed digits being part of the number's digits. */
export function findPeople(people: readonly PeopleRow[], typed: string): PeopleRow[] {
  const needle = typed.trim().toLowerCase()
  if (needle === '') return [...people]
  const digits = needle.replace(/\D/g, '')
  return people.filter(
    (p) => p.name.toLowerCase().includes(needle) || (digits !== '' && (p.phone ?? '').replace(/\D/g, '').includes(digits)),
  )
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' })

/** The server's order is the most recent first; the others are sorted here. */
export function orderPeople(people: readonly PeopleRow[], order: PeopleOrder): PeopleRow[] {
  const list = [...people]
  if (order === 'most') list.sort((a, b) => b.n - a.n)
  else if (order === 'az') list.sort((a, b) => collator.compare(a.name, b.name))
  return list
}

export function personLine(p: Pick<PeopleRow, 'n' | 'chats' | 'media'>): string {
  let line = `${countOf(p.n, 'message')} in ${countOf(p.chats, 'chat')}`
  if (p.media > 0) line += ' · ' + countOf(p.media, 'photo or file', 'photos and files')
  return line
}

/** The name the direct-chat texts use: a number whole, else the first word. */
export function shortName(name: string): string {
  return name.startsWith('+') ? name : (name.trim().split(/\s+/)[0] ?? name)
}

export function nameLabel(how: string): string {
  const labels: Record<string, string> = {
    contact: 'Saved in your phone as',
    own: 'Calls themselves',
    export: 'Shown in chat exports as',
  }
  return labels[how] ?? 'Also'
}

/** The sentence under the person's head. */
export function personLede(p: { me: boolean; count: number; first: number; last: number; firstChat?: string }): string {
  if (p.count === 0 || !p.first) return p.me ? 'Nothing from you is in the archive yet.' : 'Nothing from them is in the archive yet.'
  let line = p.me ? 'You wrote ' : 'Wrote '
  if (p.count === 1) line += '1 message, on ' + formatDate(p.first)
  else if (isoDay(p.first) === isoDay(p.last)) line += `${countOf(p.count, 'message')} on ${formatDate(p.first)}`
  else line += `${countOf(p.count, 'message')} between ${formatDate(p.first)} and ${formatDate(p.last)}`
  if (p.firstChat) line += (p.count > 1 ? ', most of them in ' : ', in ') + p.firstChat
  return line + '.'
}
