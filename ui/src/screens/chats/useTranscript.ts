// The open chat's loaded messages and the loads that grow them: the first page
// around a place, a page before the first row or after the last as the reader
// scrolls, and what came since each time the archive saves. The view hands in
// the loader of one page and the list the rows are drawn in, and draws the
// transcript handed back; the loads decide where the list stands after them.
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from 'react'
import type { ApiMsg, ChatMessages } from '../../api/types'
import { useLatest } from '../../lib/hooks'
import { usePaging } from '../../lib/paging'
import type { Placer } from '../../lib/virtual'
import { atToast } from './rules'
import { transcriptOf, withNewer, withOlder, type Transcript } from './transcript'

/** Where a page stands: the newest (nothing given), around a message, at a time, or just before or after a loaded message's cursor. */
export interface PageAt {
  around?: number
  at?: number
  before?: string
  after?: string
}

/** Which messages are read: one sender's only (a member id; empty for everyone), and only photos and files. */
export interface TranscriptFilter {
  who: string
  onlyMedia: boolean
}

/** The scrolling list the rows are drawn in, as the loads and jumps move it. */
export interface TranscriptList extends Placer {
  /** Scrolls smoothly now so that the row stands a third of the view from the top; false when there is no list to scroll. */
  reveal(index: number): boolean
}

export interface TranscriptOptions {
  /** Loads one page of the chat's messages under the filter. Its signal aborts it when a new first page is asked or the view goes. */
  page: (at: PageAt, filter: TranscriptFilter, signal: AbortSignal) => Promise<ChatMessages>
  /** Whether the chat's messages are read at all (a chat kept in full); until then nothing is loaded. */
  open: boolean
  /** The first page stands around this message (0 for none)… */
  around: number
  /** …else at this time, when given; else it is the newest. */
  at: number | undefined
  /** A change of it asks for the first page again. */
  filter: TranscriptFilter
  /** The archive's newest save time: each change fetches what came after the last row. */
  lastSaved: number | undefined
  /** The list, once it is drawn. */
  list: RefObject<TranscriptList | null>
  /** Tells the reader that the first page of a time doesn't start on its day. */
  say: (text: string) => void
  /** Opens the chat around a message that isn't loaded. */
  goTo: (id: number) => void
}

export interface TranscriptState {
  transcript: Transcript
  /** A first page has come. */
  loaded: boolean
  /** The failure of the last load, as the server said it. */
  error: string | undefined
  /** More messages lie before the first row, and past the last. */
  hasOlder: boolean
  hasNewer: boolean
  /** The message shown highlighted (0: none). */
  highlight: number
  /** Nothing is being fetched, and the first page isn't still awaited. */
  idle: () => boolean
  /** Loads the page before the first row, keeping the reader's place; skipped while another load runs. */
  loadOlder: () => void
  /** Loads the page after the last row; skipped while another load runs. */
  loadNewer: () => void
  /** Loads the newest page again, after a failure. */
  retry: () => void
  /** Shows a message: scrolls to it and highlights it again when it is loaded, else opens the chat around it. */
  jump: (id: number) => void
}

const cursor = (m: ApiMsg) => `${m.ts}:${m.id}`

/** The transcript of the open chat and its loads. */
export function useTranscript(options: TranscriptOptions): TranscriptState {
  const [tx, setTx] = useState<Transcript>(() => transcriptOf([]))
  const [highlight, setHighlight] = useState(0)
  const opts = useLatest(options)
  const state = useLatest(tx)

  const paging = usePaging<ChatMessages, PageAt, boolean>({
    fetch: ({ load, where }, signal) => {
      const messages = state.current.messages
      const at: PageAt = { ...where }
      if (load === 'start' && messages[0]) at.before = cursor(messages[0])
      if (load === 'end' && messages.length > 0) at.after = cursor(messages[messages.length - 1]!)
      return opts.current.page(at, opts.current.filter, signal)
    },
    more: (a) => ({ start: a.older, end: a.newer }),
    // Keeping up scrolls on only for a reader who was at the bottom when it asked.
    note: ({ keepUp }) => !!keepUp && !!opts.current.list.current?.nearEnd(120),
    canKeepUp: () => opts.current.open && state.current.messages.length > 0,
    take: ({ load, where, keepUp }, a, nearBottom) => {
      const list = opts.current.list.current
      if (load === 'first') {
        setTx(transcriptOf(a.messages))
        if (typeof where?.at === 'number') {
          const text = atToast(where.at, a.messages)
          if (text && a.messages.length > 0) opts.current.say(text)
        }
        if (a.focus) {
          setHighlight(a.focus)
          list?.focus(String(a.focus))
        } else list?.toEnd()
      } else if (load === 'start') {
        // Keep the reader's place: the first row in view stays where it is.
        const entries = state.current.entries
        list?.keepFirstInView((i) => (entries[i]?.kind === 'msg' ? entries[i]!.key : undefined))
        setTx((t) => withOlder(t, a.messages))
      } else if (!keepUp || a.messages.length > 0) {
        setTx((t) => withNewer(t, a.messages))
        if (nearBottom) list?.toEnd()
      }
    },
  })
  const { load, keepUp, idle } = paging

  // The first page, and again whenever the place or the filter changes (the
  // filter is read when the page is asked for).
  const { open, around, at } = options
  const { who, onlyMedia } = options.filter
  useEffect(() => {
    if (!open) return
    if (around) void load('first', { around })
    else if (at !== undefined) void load('first', { at })
    else void load('first')
  }, [open, around, at, who, onlyMedia, load])

  const lastSaved = options.lastSaved
  const seen = useRef(lastSaved)
  useEffect(() => {
    if (lastSaved === seen.current) return
    seen.current = lastSaved
    void keepUp()
  }, [lastSaved, keepUp])

  const loadOlder = useCallback(() => void load('start'), [load])
  const loadNewer = useCallback(() => void load('end'), [load])
  const retry = useCallback(() => void load('first'), [load])

  const jump = useCallback(
    (id: number) => {
      const i = tx.indexOf(id)
      if (i === undefined || !opts.current.list.current?.reveal(i)) {
        opts.current.goTo(id)
        return
      }
      // Cleared and set on the next frame, so the highlight flashes anew.
      setHighlight(0)
      requestAnimationFrame(() => setHighlight(id))
    },
    [tx, opts],
  )

  const { error, loaded } = paging
  const hasOlder = paging.more.start
  const hasNewer = paging.more.end
  return useMemo(
    () => ({ transcript: tx, loaded, error, hasOlder, hasNewer, highlight, idle, loadOlder, loadNewer, retry, jump }),
    [tx, loaded, error, hasOlder, hasNewer, highlight, idle, loadOlder, loadNewer, retry, jump],
  )
}
