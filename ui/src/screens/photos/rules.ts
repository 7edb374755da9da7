// The photo wall's rules: tabs, the missing line, months and the rows drawn.
import type { ApiMsg, MediaAnswer } from '../../api/types'
import { countOf, formatMonth } from '../../lib/format'

export type WallKind = '' | 'video' | 'voice' | 'file'

/** The tabs in order: the address's `kind`, the tab's name and the count it shows. */
export const wallTabs: { kind: WallKind; label: string; count: keyof MediaAnswer['counts'] }[] = [
  { kind: '', label: 'Photos', count: 'photo' },
  { kind: 'video', label: 'Videos', count: 'video' },
  { kind: 'voice', label: 'Voice messages', count: 'voice' },
  { kind: 'file', label: 'Files', count: 'file' },
]

/** The tab of the address's `kind`; anything else is photos. */
export function wallKind(kind: string | null): WallKind {
  return kind === 'video' || kind === 'voice' || kind === 'file' ? kind : ''
}

/** The `kinds` asked of the server for a tab. */
export function requestKinds(kind: WallKind): string {
  return kind === '' ? 'photo' : kind
}

/** The cursor after the last loaded item: its time and id. */
export function cursorAfter(last: Pick<ApiMsg, 'ts' | 'id'>): string {
  return `${last.ts}:${last.id}`
}

/** The sentences about files not saved: the first ends in a link to the iPhone backup. */
export function missingWords(counts: Pick<MediaAnswer['counts'], 'missing' | 'gone'>, chatName?: string): { missing?: string; gone?: string } {
  const out: { missing?: string; gone?: string } = {}
  if (counts.missing > 0) {
    out.missing =
      countOf(counts.missing, 'other photo, video or file', 'other photos, videos and files') +
      ' ' +
      (chatName ? `in ${chatName} ` : '') +
      (counts.missing === 1 ? 'isn’t' : 'aren’t') +
      ' saved yet. '
  }
  if (counts.gone > 0) {
    out.gone = countOf(counts.gone, 'one', 'others') + ' ' + (counts.gone === 1 ? 'was' : 'were') + ' no longer on the phone or WhatsApp, so there’s no copy to save.'
  }
  return out
}

export interface MonthGroup {
  label: string
  items: ApiMsg[]
}

/** Consecutive items of the same month and year, in the order given. */
export function monthGroups(items: readonly ApiMsg[]): MonthGroup[] {
  const out: MonthGroup[] = []
  for (const m of items) {
    const label = formatMonth(m.ts)
    const last = out[out.length - 1]
    if (last && last.label === label) last.items.push(m)
    else out.push({ label, items: [m] })
  }
  return out
}

export type WallRow = { type: 'month'; key: string; label: string; n: number; plus: boolean } | { type: 'items'; key: string; items: ApiMsg[] }

/**
 * The wall as rows to draw one under another: each month's heading, then its
 * items in rows of `columns`. The last month's count has "+" while more exist.
 */
export function wallRows(groups: readonly MonthGroup[], columns: number, more: boolean): WallRow[] {
  const per = Math.max(1, Math.floor(columns))
  const rows: WallRow[] = []
  groups.forEach((g, gi) => {
    rows.push({ type: 'month', key: 'm' + g.label, label: g.label, n: g.items.length, plus: more && gi === groups.length - 1 })
    for (let i = 0; i < g.items.length; i += per) {
      const items = g.items.slice(i, i + per)
      rows.push({ type: 'items', key: 'r' + items[0]!.id, items })
    }
  })
  return rows
}

/** How many cells fit in a row of the given width. */
export function columnsFor(width: number, cell: number, gap: number, least = 1): number {
  return Math.max(least, Math.floor((width + gap) / (cell + gap)))
}
