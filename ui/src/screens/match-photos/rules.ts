// Match photos' rules: the queue and its skipped list, the question's words and
// the stretches of conversation shown with a question.
import type { ApiMsg, ReviewItem } from '../../api/types'
import { countOf, formatNumber, mediaKind } from '../../lib/format'
import { askKey } from '../../lib/questions'

// The question keys and the skipped list are shared with the chat's question bar.
export { askKey, readSkipped, skipQuestion } from '../../lib/questions'

export function itemKey(item: Pick<ReviewItem, 'media' | 'text'>): string {
  return askKey(item.media.id, item.text.id)
}

/** The queue as loaded: questions not skipped first, then the skipped ones, each in the server's order. */
export function orderQueue(items: readonly ReviewItem[], skipped: readonly string[]): ReviewItem[] {
  const set = new Set(skipped)
  return [...items.filter((i) => !set.has(itemKey(i))), ...items.filter((i) => set.has(itemKey(i)))]
}

/** Questions in the queue that aren't skipped. */
export function unskippedLeft(queue: readonly ReviewItem[], skipped: readonly string[]): number {
  const set = new Set(skipped)
  return queue.filter((i) => !set.has(itemKey(i))).length
}

/** The photos shown with a question (at most 12) and how many the question is about. */
export function questionPhotos(item: Pick<ReviewItem, 'media' | 'album'>): { shown: ApiMsg[]; count: number } {
  const all = [item.media, ...(item.album ?? [])]
  return { shown: all.filter((m) => m.media).slice(0, 12), count: all.length }
}

/** "this photo", "these 16 photos", …: the words follow the kinds of the photos shown. */
export function questionWhat(shown: readonly Pick<ApiMsg, 'kind' | 'media'>[], count: number): string {
  const kinds = new Set(shown.map((m) => mediaKind(m)))
  let one = 'photo'
  let many = 'photos'
  if (kinds.has('voice') || kinds.has('file')) [one, many] = ['file', 'files']
  else if (kinds.has('video') && kinds.has('photo')) [one, many] = ['photo or video', 'photos and videos']
  else if (kinds.has('video')) [one, many] = ['video', 'videos']
  return count === 1 ? `this ${one}` : `these ${formatNumber(count)} ${many}`
}

/** The time between two moments, in words. */
export function timeBetween(a: number, b: number): string {
  const ms = Math.abs(b - a)
  const minutes = ms / 60_000
  if (minutes < 1) return 'less than a minute'
  if (minutes < 90) return countOf(Math.round(minutes), 'minute')
  const hours = minutes / 60
  if (hours < 48) return countOf(Math.round(hours), 'hour')
  return countOf(Math.round(hours / 24), 'day')
}

/** The part of a list from one message before the first marked one to one after the last; empty when none is marked. */
export function stretchAround(list: readonly ApiMsg[], marked: (m: ApiMsg) => boolean): ApiMsg[] {
  const first = list.findIndex(marked)
  if (first < 0) return []
  let last = first
  list.forEach((m, i) => {
    if (marked(m)) last = i
  })
  return list.slice(Math.max(0, first - 1), last + 2)
}

/**
 * The stretches shown with a question. When the text is among the messages
 * around the photos, one stretch covers both; otherwise one around the photos
 * and one around the text (from its own messages around it), earlier first.
 */
export function questionStretches(aroundPhotos: readonly ApiMsg[], photoIds: ReadonlySet<number>, textId: number, aroundText?: readonly ApiMsg[]): ApiMsg[][] {
  const isPhoto = (m: ApiMsg) => photoIds.has(m.id)
  if (aroundPhotos.some((m) => m.id === textId)) return [stretchAround(aroundPhotos, (m) => isPhoto(m) || m.id === textId)]
  const photos = stretchAround(aroundPhotos, isPhoto)
  const text = stretchAround(aroundText ?? [], (m) => m.id === textId)
  const textFirst = text.length > 0 && photos.length > 0 && text.find((m) => m.id === textId)!.ts < photos.find(isPhoto)!.ts
  return (textFirst ? [text, photos] : [photos, text]).filter((s) => s.length > 0)
}

function mediaOnly(m: ApiMsg): boolean {
  return !!m.media && !(m.text ?? '').trim() && !(m.caption ?? '').trim()
}

export interface StretchRow {
  messages: ApiMsg[]
  mark: 'photo' | 'text' | 'between'
  /** Whether the sender's name and time head the row. */
  head: boolean
}

/**
 * The rows of a stretch: messages holding only media, from one sender less than
 * a minute apart, form one row; a row is headed when it is the first, the
 * sender changed, or more than five minutes passed since the row before.
 */
export function stretchRows(stretch: readonly ApiMsg[], photoIds: ReadonlySet<number>, textId: number): StretchRow[] {
  const groups: ApiMsg[][] = []
  for (const m of stretch) {
    const last = groups[groups.length - 1]
    const prev = last?.[last.length - 1]
    if (last && prev && mediaOnly(m) && mediaOnly(prev) && prev.who.id === m.who.id && m.ts - prev.ts < 60_000) last.push(m)
    else groups.push([m])
  }
  return groups.map((messages, i) => {
    const before = groups[i - 1]
    const prevLast = before?.[before.length - 1]
    const first = messages[0]!
    const head = !prevLast || prevLast.who.id !== first.who.id || first.ts - prevLast.ts > 5 * 60_000
    const mark = messages.some((m) => m.id === textId) ? 'text' : messages.some((m) => photoIds.has(m.id)) ? 'photo' : 'between'
    return { messages, mark, head }
  })
}

/** The conversation panel's foot when the text isn't in it: when it was sent, before or after these. */
export function textOutside(list: readonly ApiMsg[], text: Pick<ApiMsg, 'ts'>): string | undefined {
  if (list.length === 0) return undefined
  const first = list[0]!
  const last = list[list.length - 1]!
  const before = text.ts < first.ts
  const gap = before ? timeBetween(text.ts, first.ts) : timeBetween(last.ts, text.ts)
  return `The message in question was sent ${gap} ${before ? 'before' : 'after'} these, so it isn’t in this stretch.`
}
