// The people list's rules: who passes the find box, the three orders and a row's line.
import type { PeopleRow } from '../../api/types'
import { countOf } from '../../lib/format'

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
