// The chat screen's rules that don't need the page: previews, the menu's place,
// the history sentences, which messages carry a head, reply-line geometry, the
// find counter and the day box.
import type { ApiMsg, ChatInfo, ChatRow } from '../../api/types'
import { countOf, formatDate, formatNumber, previewKindWord } from '../../lib/format'
import { storageKeys, storedValue } from '../../lib/storage'

/** The second line of a tracked chat's row, in its two parts: in a group who wrote it (else empty), and what it says. */
export function chatPreviewParts(chat: Pick<ChatRow, 'group' | 'last'>): { sender: string; body: string } {
  const m = chat.last
  if (!m) return { sender: '', body: '' }
  let sender = ''
  if (chat.group) sender = m.me ? 'You' : m.who.name.startsWith('+') ? m.who.name : (m.who.name.trim().split(/\s+/)[0] ?? '')
  let body: string
  if (m.gone) body = 'deleted message'
  else if (m.text) body = m.text
  else if (m.caption) body = m.caption
  else if (m.media) body = previewKindWord(m.kind)
  else body = '…'
  return { sender, body }
}

export const menuWidth = 280

/** The menu's top-left corner for a point, kept inside the window. */
export function menuPlacement(x: number, y: number, winW: number, winH: number): { left: number; top: number } {
  const left = Math.min(Math.max(x - menuWidth, 8), winW - 296)
  const top = Math.min(Math.max(y + 4, 8), winH - 520)
  return { left: Math.max(left, 8), top: Math.max(top, 8) }
}

function saved(n: number, one: string, many: string): string {
  return n === 1 ? `1 ${one} is` : `${formatNumber(n)} ${many} are`
}

/** The history note's sentences, in order; empty when there is nothing to say. */
export function historySentences(chat: Pick<ChatInfo, 'history' | 'held'>): string[] {
  const out: string[] = []
  const h = chat.history
  const heldHistory = chat.held?.history ?? 0
  if (heldHistory > 0) out.push(saved(heldHistory, 'older message saved from your phone', 'older messages saved from your phone') + ' being added.')
  if (!h) return out
  const date = h.oldest ? formatDate(h.oldest) : ''
  switch (h.state) {
    case 'asking':
    case 'waiting':
      if (h.requests > 0) {
        out.push(
          h.got > 0
            ? `Asking your phone for older messages: ${h.got} so far, back to ${date}.`
            : 'Asking your phone for older messages. The first ones arrive within a minute or two while the phone is online.',
        )
      } else if (h.state === 'waiting') out.push('Its older messages will be asked for from your phone in a moment.')
      break
    case 'no_anchor':
      out.push('Older messages can be asked for from your phone once this chat has one message here to start from (the next one sent or received).')
      break
    case 'off':
      out.push('Asking your phone for older messages is turned off in Settings.')
      break
    case 'night':
      out.push(
        h.got > 0
          ? `${h.got} older messages so far, back to ${date}. The rest are asked for tonight, between 1 and 6 am, so your phone isn’t busy syncing all day.`
          : 'Its older messages are asked for from your phone tonight, between 1 and 6 am, so your phone isn’t busy syncing all day.',
      )
      break
    case 'done':
      if (h.got > 0) out.push(`Your phone has sent everything it has for this chat (${h.got} older messages, back to ${date}).`)
      break
  }
  return out
}

/** Whether the "Get older messages now" button shows. */
export function offersHistoryNow(chat: Pick<ChatInfo, 'history'>): boolean {
  const s = chat.history?.state
  return s === 'night' || s === 'off' || s === 'waiting'
}

/** The not-tracked panel's sentence and its small line. */
export function notTrackedLines(chat: Pick<ChatInfo, 'count' | 'holdDays' | 'heldMedia' | 'heldNext'>): { body: string; small: string } {
  let body = 'Pellistan keeps its name and when it was last active, nothing more.'
  if (chat.count > 0) body += ' ' + saved(chat.count, 'message saved earlier', 'messages saved earlier') + ' kept, hidden.'
  body += ' Track it to see its messages, save its photos and files, and bring in its older history from your phone.'
  let small: string
  const held = chat.heldMedia ?? 0
  if (chat.holdDays === 0) {
    small = 'Its recent photos and files are downloaded and kept' + (held > 0 ? ` (${countOf(held, 'file')} so far)` : '') + ', in case you track it.'
  } else if (held > 0) {
    small =
      saved(held, 'photo or file', 'photos and files') +
      ` held in case you track it. Each is let go ${chat.holdDays} days after it was sent; the first on ${formatDate(chat.heldNext)}.`
  } else {
    small = `Its photos and files are held ${chat.holdDays || 30} days in case you track it, then let go.`
  }
  return { body, small }
}

/** Milliseconds the same sender may pause and still continue their previous message. */
export const continueGap = 300_000

function sameDay(a: number, b: number): boolean {
  const x = new Date(a)
  const y = new Date(b)
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate()
}

/** Whether m continues prev (no head of its own). */
export function continuesPrevious(prev: ApiMsg | undefined, m: ApiMsg): boolean {
  if (!prev) return false
  if (prev.who.id !== m.who.id || prev.who.name !== m.who.name) return false
  if (!sameDay(prev.ts, m.ts)) return false
  const gap = m.ts - prev.ts
  if (gap < 0 || gap > continueGap) return false
  const q = m.quote
  return !(q && (q.text || q.who || q.id))
}

export { sameDay }

/** The control x of a reply line spanning distance px: longer lines bow further left. */
export function replyBow(distance: number): number {
  return Math.max(8, 52 - Math.min(44, 8 + Math.log2(1 + Math.abs(distance) / 30) * 7))
}

/** The reply line's path between two y positions. */
export function replyPath(y1: number, y2: number): string {
  const x = replyBow(y2 - y1)
  return `M56 ${y1} C${x} ${y1} ${x} ${y2} 56 ${y2}`
}

/** Ids of the active thread: the message, up to 80 parents, and every descendant among the loaded. */
export function activeThread(id: number, byId: ReadonlyMap<number, ApiMsg>): Set<number> {
  const out = new Set<number>([id])
  let cur = byId.get(id)
  for (let i = 0; i < 80 && cur?.replyTo != null; i++) {
    if (out.has(cur.replyTo)) break
    out.add(cur.replyTo)
    cur = byId.get(cur.replyTo)
  }
  const stack = [id]
  while (stack.length > 0) {
    const m = byId.get(stack.pop()!)
    for (const r of m?.replies ?? []) {
      if (!out.has(r) && byId.has(r)) {
        out.add(r)
        stack.push(r)
      }
    }
  }
  return out
}

/** The find counter: the newest match is "1 of" the count. */
export function findCounter(count: number, index: number, cut: boolean): string {
  if (count === 0) return 'No matches'
  return `${count - index} of ${count}` + (cut ? ' (the first; there are more)' : '')
}

/** The local midnight of a typed day, or null unless it is a real date written yyyy-mm-dd. */
export function dayStart(text: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text)
  if (!m) return null
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])]
  const t = new Date(y, mo - 1, d)
  if (t.getFullYear() !== y || t.getMonth() !== mo - 1 || t.getDate() !== d) return null
  return t.getTime()
}

/** The toast after opening at a day, or null when the day itself has messages. */
export function atToast(asked: number, messages: readonly ApiMsg[]): string | null {
  const first = messages.find((m) => m.ts >= asked)
  if (!first) return `Nothing was said on or after ${formatDate(asked)}. These are the last messages.`
  if (!sameDay(first.ts, asked)) return `Nothing was said on ${formatDate(asked)}. This is the next day with messages, ${formatDate(first.ts)}.`
  return null
}

/** How many put-away notes are remembered, the newest kept. */
export const notesAwayKept = 200

/**
 * What a put-away history note is remembered by: its chat and where the
 * chat's older history stands, so that the note shows again at its next stage.
 */
export function noteAwayKey(chat: Pick<ChatInfo, 'id' | 'history'>): string {
  return `${chat.id} ${chat.history?.state ?? ''}`
}

function notesAway(): string[] {
  try {
    const list: unknown = JSON.parse(storedValue.get(storageKeys.notesAway) ?? '[]')
    return Array.isArray(list) ? list.filter((k): k is string => typeof k === 'string') : []
  } catch {
    return []
  }
}

export function isNoteAway(key: string): boolean {
  return notesAway().includes(key)
}

export function putNoteAway(key: string): void {
  const list = notesAway().filter((k) => k !== key)
  list.push(key)
  storedValue.set(storageKeys.notesAway, JSON.stringify(list.slice(-notesAwayKept)))
}
