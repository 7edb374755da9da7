// The loaded part of a chat as the message view lays it out: its messages,
// the rows (day separators, messages, albums folded into their leader) and
// the look-ups the view needs. An older page is added at a cost that grows
// with that page, not with everything loaded before it: the rows already there
// stay the same objects (so their memoised rows are not drawn again), and only
// the first few of them, where an album or a day may reach across the seam,
// are laid out again. The reply lines are filed by the rows they join, so the
// lines over the rows in view are found without walking every loaded reply.
import type { ApiMsg } from '../../api/types'
import { continuesPrevious, sameDay } from './rules'

export type Entry = { kind: 'day'; key: string; ts: number } | { kind: 'msg'; key: string; m: ApiMsg; group?: ApiMsg[]; first: boolean }

export interface ReplyLink {
  id: number
  replyTo: number
  colour: number
}

const mediaKinds = ['image', 'sticker', 'video', 'gif']

/** A reply line between two rows, by their indexes. */
export interface LineSpan {
  id: number
  from: number
  to: number
  colour: number
}

export interface Transcript {
  readonly messages: readonly ApiMsg[]
  readonly entries: readonly Entry[]
  readonly byId: ReadonlyMap<number, ApiMsg>
  /** Album members shown inside their leader's row: member id → leader id. */
  readonly leaderOf: ReadonlyMap<number, number>
  /** The row of a message (its own or its album's leader's), or undefined when not loaded. */
  indexOf(id: number): number | undefined
  /** The loaded messages that reply to another, in order. */
  readonly replies: readonly ReplyLink[]
  /** The photos, stickers, videos and GIFs with a file, for the lightbox. */
  readonly media: readonly ApiMsg[]
  /**
   * The reply lines that reach rows first..last (indexes): an end there, or
   * passing over them. A reply shown inside an album has none; a line to an
   * album member ends at its leader's row.
   */
  linesOver(first: number, last: number): LineSpan[]
}

/** The rows of a run of messages, given the message shown just before it (if any). */
function layOut(list: readonly ApiMsg[], byId: ReadonlyMap<number, ApiMsg>, prev: ApiMsg | undefined, leaderOf: Map<number, number>): Entry[] {
  const groups = new Map<number, ApiMsg[]>()
  const inRun = new Set(list.map((m) => m.id))
  for (const m of list) {
    if (leaderOf.has(m.id) || !m.album) continue
    const members = m.album
      .map((id) => byId.get(id))
      .filter((x): x is ApiMsg => !!x && inRun.has(x.id) && !leaderOf.has(x.id) && x.id !== m.id)
    if (members.length === 0) continue
    members.sort((a, b) => a.ts - b.ts || a.id - b.id)
    groups.set(m.id, members)
    for (const x of members) leaderOf.set(x.id, m.id)
  }
  const entries: Entry[] = []
  for (const m of list) {
    if (leaderOf.has(m.id)) continue
    const newDay = !prev || !sameDay(prev.ts, m.ts)
    if (newDay) entries.push({ kind: 'day', key: 'd' + m.id, ts: m.ts })
    entries.push({ kind: 'msg', key: String(m.id), m, group: groups.get(m.id), first: newDay || !continuesPrevious(prev, m) })
    prev = m
  }
  return entries
}

function repliesOf(list: readonly ApiMsg[]): ReplyLink[] {
  const out: ReplyLink[] = []
  for (const m of list) if (m.replyTo != null) out.push({ id: m.id, replyTo: m.replyTo, colour: m.me ? -1 : m.who.color })
  return out
}

const mediaOf = (list: readonly ApiMsg[]) => list.filter((m) => m.media?.url && mediaKinds.includes(m.kind))

/** Rows a block of the line index spans. */
const block = 128

/**
 * The loaded reply links filed by row number: a line goes in the block of its
 * lower end (the later row), with the highest row it reaches kept per block,
 * so a look-up visits the blocks from the rows asked for down to the newest
 * and reads only those whose lines reach that high. Row numbers never change
 * for a kept row, so a new page refiles only its own replies and those that
 * point into it or into the rows laid out again at the seam.
 */
class LineIndex {
  /** Reply id → its link. */
  private readonly links = new Map<number, ReplyLink>()
  /** Message id → ids of the loaded messages replying to it. */
  private readonly repliers = new Map<number, number[]>()
  /** Reply id → the block it is filed in. */
  private readonly filed = new Map<number, number>()
  /** Block → its replies and the smallest row number any of them reaches (kept as a bound: it never grows back). */
  private readonly blocks = new Map<number, { ids: Set<number>; reach: number }>()
  private last = -Infinity

  constructor(private readonly row: (id: number) => number | undefined) {}

  /** Takes in new links; returns their ids. */
  add(links: readonly ReplyLink[]): number[] {
    for (const r of links) {
      this.links.set(r.id, r)
      const list = this.repliers.get(r.replyTo)
      if (list) list.push(r.id)
      else this.repliers.set(r.replyTo, [r.id])
    }
    return links.map((r) => r.id)
  }

  /** The replies from and to the given messages. */
  touching(ids: Iterable<number>): Set<number> {
    const out = new Set<number>()
    for (const id of ids) {
      if (this.links.has(id)) out.add(id)
      for (const r of this.repliers.get(id) ?? []) out.add(r)
    }
    return out
  }

  /** Files the replies again under the rows they join now. */
  file(ids: Iterable<number>) {
    for (const id of ids) {
      const was = this.filed.get(id)
      if (was !== undefined) {
        this.blocks.get(was)!.ids.delete(id)
        this.filed.delete(id)
      }
      const a = this.row(id)
      const b = this.row(this.links.get(id)!.replyTo)
      if (a === undefined || b === undefined) continue
      const at = Math.floor(Math.max(a, b) / block)
      let bucket = this.blocks.get(at)
      if (!bucket) this.blocks.set(at, (bucket = { ids: new Set(), reach: Infinity }))
      bucket.ids.add(id)
      bucket.reach = Math.min(bucket.reach, a, b)
      this.filed.set(id, at)
      this.last = Math.max(this.last, at)
    }
  }

  /** The lines reaching row numbers lo..hi, in the order of their replies' rows. */
  over(lo: number, hi: number, hidden: ReadonlyMap<number, number>): LineSpan[] {
    const out: LineSpan[] = []
    for (let at = Math.floor(lo / block); at <= this.last; at++) {
      const bucket = this.blocks.get(at)
      if (!bucket || bucket.reach > hi) continue
      for (const id of bucket.ids) {
        if (hidden.has(id)) continue
        const from = this.row(id)!
        const r = this.links.get(id)!
        const to = this.row(r.replyTo)!
        if (Math.min(from, to) <= hi && Math.max(from, to) >= lo) out.push({ id, from, to, colour: r.colour })
      }
    }
    return out.sort((x, y) => x.from - y.from || x.id - y.id)
  }
}

class Laid implements Transcript {
  constructor(
    readonly messages: readonly ApiMsg[],
    readonly entries: readonly Entry[],
    readonly byId: Map<number, ApiMsg>,
    readonly leaderOf: Map<number, number>,
    /** Row numbers that never change once given: a row's index is its number less the first row's. */
    readonly rowNumber: Map<number, number>,
    readonly firstRow: number,
    readonly replies: readonly ReplyLink[],
    readonly media: readonly ApiMsg[],
    readonly lines: LineIndex,
  ) {}

  indexOf(id: number): number | undefined {
    const n = this.rowNumber.get(this.leaderOf.get(id) ?? id)
    return n === undefined ? undefined : n - this.firstRow
  }

  linesOver(first: number, last: number): LineSpan[] {
    const spans = this.lines.over(first + this.firstRow, last + this.firstRow, this.leaderOf)
    for (const l of spans) {
      l.from -= this.firstRow
      l.to -= this.firstRow
    }
    return spans
  }

  /** A row number finder over the maps every later transcript shares. */
  static rowOf(rowNumber: ReadonlyMap<number, number>, leaderOf: ReadonlyMap<number, number>) {
    return (id: number) => rowNumber.get(leaderOf.get(id) ?? id)
  }

  /** Numbers for rows from position `from` on, counting from `first`. */
  static number(entries: readonly Entry[], rowNumber: Map<number, number>, first: number, from = 0, to = entries.length) {
    for (let i = from; i < to; i++) {
      const e = entries[i]!
      if (e.kind === 'msg') rowNumber.set(e.m.id, first + i)
    }
  }
}

/** The transcript of a fresh list. */
export function transcriptOf(list: readonly ApiMsg[]): Transcript {
  const byId = new Map(list.map((m) => [m.id, m]))
  const leaderOf = new Map<number, number>()
  const entries = layOut(list, byId, undefined, leaderOf)
  const rowNumber = new Map<number, number>()
  Laid.number(entries, rowNumber, 0)
  const replies = repliesOf(list)
  const lines = new LineIndex(Laid.rowOf(rowNumber, leaderOf))
  lines.file(lines.add(replies))
  return new Laid(list, entries, byId, leaderOf, rowNumber, 0, replies, mediaOf(list), lines)
}

/** Whether m's row can't change with what comes before it, bar its own head and day line. */
function settled(m: ApiMsg, t: Laid): boolean {
  return !m.album?.length && !t.leaderOf.has(m.id)
}

/**
 * The transcript with an older page in front. Messages already loaded are
 * left out of the page; the page's rows and the few old rows up to the first
 * one no album reaches are laid out, every later row is kept as it was.
 */
export function withOlder(t: Transcript, page: readonly ApiMsg[]): Transcript {
  const laid = t as Laid
  const fresh = page.filter((m) => !laid.byId.has(m.id))
  if (fresh.length === 0) return t
  if (laid.messages.length === 0) return transcriptOf(fresh)
  // The old messages to lay out again: up to and with the first settled one
  // past every member of the albums led before it.
  const old = laid.messages
  let seam = 0
  const pending = new Set<number>()
  for (;;) {
    const m = old[seam]!
    pending.delete(m.id)
    const row = laid.leaderOf.has(m.id) ? undefined : laid.indexOf(m.id)
    const e = row === undefined ? undefined : laid.entries[row]
    if (e?.kind === 'msg') for (const x of e.group ?? []) pending.add(x.id)
    if ((settled(m, laid) && pending.size === 0) || seam === old.length - 1) break
    seam++
  }
  const redo = old.slice(0, seam + 1)
  const byId = laid.byId
  for (const m of fresh) byId.set(m.id, m)
  // The old rows up to and with the seam's own row go; the rest stay.
  const seamId = old[seam]!.id
  let cut = 0
  while (cut < laid.entries.length) {
    const e = laid.entries[cut]!
    cut++
    if (e.kind === 'msg' && e.m.id === seamId) break
  }
  // The albums of the redone run are formed anew.
  const leaderOf = laid.leaderOf
  const rowNumber = laid.rowNumber
  for (const m of redo) {
    leaderOf.delete(m.id)
    rowNumber.delete(m.id)
  }
  const front = layOut([...fresh, ...redo], byId, undefined, leaderOf)
  const entries = front.concat(laid.entries.slice(cut))
  const firstRow = laid.firstRow + cut - front.length
  Laid.number(entries, rowNumber, firstRow, 0, front.length)
  // The lines to file again: the page's own, and those from or to a message
  // of the page or of the run laid out again (its rows and albums may differ).
  const replies = repliesOf(fresh)
  laid.lines.add(replies)
  laid.lines.file(laid.lines.touching([...fresh, ...redo].map((m) => m.id)))
  return new Laid(fresh.concat(old), entries, byId, leaderOf, rowNumber, firstRow, replies.concat(laid.replies), mediaOf(fresh).concat(laid.media), laid.lines)
}

/** The transcript with a newer page after it (laid out whole: newer pages come a few at a time). */
export function withNewer(t: Transcript, page: readonly ApiMsg[]): Transcript {
  const fresh = page.filter((m) => !t.byId.has(m.id))
  if (fresh.length === 0) return t
  return transcriptOf(t.messages.concat(fresh))
}

/** Adds page to list on one side, leaving out ids already there. */
export function mergePage(list: readonly ApiMsg[], page: readonly ApiMsg[], side: 'older' | 'newer'): ApiMsg[] {
  const have = new Set(list.map((m) => m.id))
  const fresh = page.filter((m) => !have.has(m.id))
  return side === 'older' ? [...fresh, ...list] : [...list, ...fresh]
}

/** The transcript's entries: day separators and rows, album members folded into their leader's row. */
export function transcriptEntries(list: readonly ApiMsg[]): { entries: readonly Entry[]; leaderOf: ReadonlyMap<number, number> } {
  const t = transcriptOf(list)
  return { entries: t.entries, leaderOf: t.leaderOf }
}
