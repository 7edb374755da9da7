// The case page's words and lists, kept apart from the drawing so they can be
// checked one case at a time.
import type { ApiMsg, CaseDetails, CaseItem, NearbyEntry, SameRow } from '../../api/types'
import { countOf, formatDate, formatTime, mediaKind } from '../../lib/format'
import { timeInUse } from '../../lib/format'

/** How a message came to the case, in the user's words. */
export const linkWords: Record<string, string> = {
  post: 'the complaint',
  repost: 'posted again',
  'with-post': 'sent with the complaint',
  paired: 'paired with the form automatically',
  reply: 'a reply',
  'reply-guess': 'a reply, matched by the quote in an export (not certain)',
  nearby: 'sent just before or after it, by the same person',
  mention: 'names this SR or barcode',
  'barcode-seen': 'its barcode can be seen in it (read by Pellistan)',
  'mention-guess': 'names this fridge’s barcode; could be about another complaint on it',
  'by-hand': 'added by hand',
}

export function linkWord(how: string): string {
  return linkWords[how] ?? how
}

const pictures = (m: ApiMsg) => {
  const k = mediaKind(m)
  return k === 'photo' || k === 'video'
}

/** The media lists the page draws: saved pictures, those not saved yet, the nearby pictures and the timeline. */
export function caseLists(items: readonly CaseItem[], nearby: readonly NearbyEntry[]) {
  const saved = items.filter((m) => m.media && m.media.url && pictures(m))
  const unsaved = items.filter((m) => m.media && !m.media.url && pictures(m))
  return {
    saved,
    unsaved,
    shown: [...saved, ...unsaved],
    nearbyPictures: nearby.map((n) => n.msg).filter((m) => !!m.media?.url && pictures(m)),
    timeline: items.filter((m) => !!m.text || !!m.caption || (!!m.media && !pictures(m))),
  }
}

export function mediaHead(saved: number, unsaved: number): string {
  return (saved > 0 ? countOf(saved, 'file') : 'None saved') + (unsaved > 0 ? `, ${unsaved} more not saved yet` : '')
}

export function firstName(name: string): string {
  const i = name.indexOf(' ')
  return i < 0 ? name : name.slice(0, i)
}

/** The words after a photo tile's time: where it stands in relation to the form. */
export function tileWhy(item: CaseItem, reported: number): string {
  if (item.how === 'nearby') return item.ts < reported ? 'sent just before the form' : 'sent just after the form'
  return linkWord(item.how)
}

/** Own posts of the case are never taken off it from the page. */
export function movable(how: string): boolean {
  return how !== 'post' && how !== 'repost'
}

export function srName(sr: string | undefined, otherwise: string): string {
  return sr ? 'SR ' + sr : otherwise
}

/** How a related case is named: its SR, else when it was posted. */
export function rowName(r: Pick<SameRow, 'sr' | 'reported'>): string {
  if (r.sr) return 'SR ' + r.sr
  if (r.reported) return 'the post of ' + formatDate(r.reported) + ', ' + formatTime(r.reported)
  return 'another post'
}

/** The first case of a "pair:a|b" key. */
export function pairFirst(pair: string): string {
  const rest = pair.startsWith('pair:') ? pair.slice(5) : pair
  const bar = rest.indexOf('|')
  return bar < 0 ? rest : rest.slice(0, bar)
}

/** Whether the doubts panel has something to fold: notes, conflicts, also-types or extra lines. */
export function hasWarnings(c: CaseDetails): boolean {
  return (c.notes?.length ?? 0) + (c.conflicts?.length ?? 0) + (c.alsoTypes?.length ?? 0) + (c.extra?.length ?? 0) > 0
}

export function hasDoubts(c: CaseDetails): boolean {
  return hasWarnings(c) || (c.maybeSame?.length ?? 0) + (c.joined?.length ?? 0) + (c.different?.length ?? 0) > 0
}

/** The folded lines of the doubts panel, in order. */
export function warningLines(c: CaseDetails): string[] {
  const out: string[] = []
  if (c.alsoTypes && c.alsoTypes.length > 0) out.push('The problem line also describes ' + c.alsoTypes.join(' and ') + '. It counts under ' + c.type + ' only.')
  for (const x of c.conflicts ?? []) out.push(x + '.')
  for (const x of c.notes ?? []) out.push(x)
  const extra = c.extra?.length ?? 0
  if (extra > 0) out.push(countOf(extra, 'line') + ' of the form belong' + (extra === 1 ? 's' : '') + ' to no field it knows; they’re shown below.')
  return out
}

export function checkedLine(c: CaseDetails): string {
  return 'You checked ' + (hasWarnings(c) ? 'these' : 'this') + '. '
}

/** A label over a value, with a small line under it; faint when nothing was given. */
export interface Fact {
  label: string
  value: string
  faint?: boolean
  under?: string
}

const quoted = (s: string) => '“' + s + '”'

/** The facts of the form, each a label over its value. */
export function caseFacts(c: CaseDetails): Fact[] {
  const facts: Fact[] = []
  facts.push({
    label: 'Reported',
    value: formatDate(c.reported) + ', ' + formatTime(c.reported) + ' by ' + c.who,
    under: 'in ' + c.chatName + (c.posts > 1 ? `, posted ${c.posts} times` : ''),
  })
  facts.push(
    c.sold > 0
      ? { label: 'Sold', value: formatSaleDay(c.sold), under: 'in use ' + timeInUse(c.days) }
      : c.soldText
        ? { label: 'Sold', value: c.soldText, under: 'date couldn’t be read' }
        : { label: 'Sold', value: 'not given', faint: true },
  )
  const wt = c.warrantyText ?? ''
  if (c.warranty === 'yes' || c.warranty === 'no') {
    facts.push({ label: 'Within warranty', value: c.warranty === 'yes' ? 'Yes' : 'No', under: wt ? 'written “' + wt + '”' : undefined })
  } else if (wt) {
    facts.push({ label: 'Within warranty', value: quoted(wt), under: 'as written; not read as yes or no' })
  } else {
    facts.push({ label: 'Within warranty', value: 'not said', faint: true })
  }
  if (!c.sr) {
    facts.push(
      c.srText
        ? { label: 'SR', value: quoted(c.srText), under: 'no SR number could be read; shown as written' }
        : { label: 'SR', value: 'not given', faint: true, under: 'no SR number could be read' },
    )
  } else if (c.srText) {
    facts.push({ label: 'SR line as written', value: quoted(c.srText), under: 'read as ' + c.sr })
  }
  if (c.srs && c.srs.length > 1) facts.push({ label: 'SRs in its posts', value: c.srs.join(', '), under: 'joined as one complaint' })
  if (c.modelLine) facts.push({ label: 'Model line as written', value: c.modelLine, under: 'the model shown above comes from the barcode' })
  if (c.barcodeText) {
    facts.push({ label: 'Barcode as written', value: quoted(c.barcodeText), under: c.barcode ? 'read as ' + c.barcode : 'couldn’t be read as a barcode' })
  }
  facts.push({ label: 'Service centre', value: c.center, under: c.expert ? 'Expert ' + c.expert : undefined })
  if (c.fdd) facts.push({ label: 'FDD', value: c.fdd })
  if (c.corporate) facts.push({ label: 'Corporate client', value: c.corporate })
  return facts
}

/** The line under the failure type: how it was sorted. */
export function sortedHow(c: Pick<CaseDetails, 'typeByHand' | 'typeWords'>): string {
  if (c.typeByHand) return 'sorted by hand'
  const w = c.typeWords ?? []
  if (w.length === 0) return 'no words matched'
  return 'from the words “' + w.slice(0, 3).join('”, “') + '”'
}

/** What the details say was found, when it is not the type; else whether the details name nothing. */
export function foundLine(c: Pick<CaseDetails, 'finding' | 'findWords' | 'type' | 'details'>): { finding?: string; tail?: string; none?: string } | null {
  if (c.finding && c.finding !== c.type) {
    const w = c.findWords ?? []
    return { finding: c.finding.toLowerCase(), tail: (w.length > 0 ? ' (“' + w.slice(0, 3).join('”, “') + '”)' : '') + '.' }
  }
  if (!c.finding && c.details) return { none: 'The details don’t name a cause.' }
  return null
}

/** The longest note the archive takes, in characters. */
export const noteLimit = 10000

/** A note's length as the archive counts it: characters, so an emoji is one, not two. */
export function noteLength(note: string): number {
  return Array.from(note).length
}

let saleDays: Intl.DateTimeFormat | null | undefined

/**
 * A sales date's day. The archive reads it as midnight in the complaint zone
 * (Dhaka), so it is shown in that zone whatever the computer's own: a day
 * early would be west of it, a day late far east of it.
 */
export function formatSaleDay(ms: number): string {
  if (saleDays === undefined) {
    try {
      saleDays = new Intl.DateTimeFormat('en-GB', { timeZone: 'Asia/Dhaka', day: 'numeric', month: 'long', year: 'numeric' })
    } catch {
      saleDays = null
    }
  }
  if (saleDays) return saleDays.format(ms)
  // Without the zone database: Dhaka's fixed six hours ahead.
  return formatDate(new Date(ms + 6 * 3_600_000).getTime() + new Date(ms).getTimezoneOffset() * 60_000)
}

export interface Decision {
  type: string
  status: string
  note: string
}

export function decisionOf(c: Pick<CaseDetails, 'type' | 'typeByHand' | 'status' | 'note'>): Decision {
  return { type: c.typeByHand ? c.type : '', status: c.status ?? '', note: c.note ?? '' }
}

export function decisionChanged(c: Pick<CaseDetails, 'type' | 'typeByHand' | 'status' | 'note'>, d: Decision): boolean {
  const was = decisionOf(c)
  return was.type !== d.type || was.status !== d.status || was.note !== d.note
}

/** The toggle of the nearby list. */
export function nearbyToggle(open: boolean, n: number): string {
  return open ? 'Hide' : 'Missing a photo? ' + countOf(n, 'file') + ' sent within half an hour'
}

export function burstNote(who: string, size: number): string {
  return (
    who +
    ' posted ' +
    countOf(size, 'case') +
    ' in quick succession. Batches like this are often a backlog; “Count each batch once” on the Complaints page counts the same failure on the same model once.'
  )
}
