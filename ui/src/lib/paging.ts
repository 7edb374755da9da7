import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { useLatest } from './hooks'

/** Which page a load asks for: the first (the list starts again), or the next one before the list's start or past its end. */
export type PageLoad = 'first' | 'start' | 'end'

export interface PageAsk<W> {
  load: PageLoad
  /** Where the first page stands, as the caller gave it. */
  where?: W
  /** A quiet load past the end for what came since: no loading flag, and a failure is dropped. */
  keepUp?: boolean
}

export interface PagingOptions<A, W, N> {
  /** Asks for one page. Its signal aborts it when a new first page is asked or the view goes. */
  fetch: (ask: PageAsk<W>, signal: AbortSignal) => Promise<A>
  /** Takes an answer of the current round into the caller's list; `note` is what `note` said when the load went out. */
  take: (ask: PageAsk<W>, answer: A, note: N | undefined) => void
  /** Whether more pages lie before the list's start and past its end, as an answer says (a side left out: none there). */
  more: (answer: A) => { start?: boolean; end?: boolean }
  /** What the view notes as a load goes out (where the reader stood), handed to `take` with its answer. */
  note?: (ask: PageAsk<W>) => N
  /** Whether keeping up may run now, beyond no more pages past the end (a list to add to, a chat that is kept). */
  canKeepUp?: () => boolean
  /** A failure stays shown until a page answers well; else asking for a first page clears it at once. */
  errorUntilAnswered?: boolean
}

export interface Paging<W> {
  /** A page is being fetched (keeping up aside); true from the start until the first load ends. */
  loading: boolean
  /** The failure of the last load, as the server said it. */
  error: string | undefined
  /** Which load that failure was: a first page, or one more on a side of a list already shown. */
  failed: PageLoad | undefined
  /** The load being fetched (keeping up aside), none between loads. */
  pending: PageLoad | undefined
  /** A first page has come. */
  loaded: boolean
  /** More pages before the start and past the end, as the last answers said. */
  more: { start: boolean; end: boolean }
  /** Loads a page. A first page drops every answer still to come of the round before; a page on either side is skipped while another load runs. */
  load: (load: PageLoad, where?: W) => Promise<void>
  /** Fetches what came past the end, once the load in progress ends if one does. */
  keepUp: () => Promise<void>
  /** Nothing is being fetched, keeping up included, and no first page is still awaited. */
  idle: () => boolean
}

const nothingMore = { start: false, end: false }

/**
 * One long list fetched a page at a time, in both directions, and kept up with
 * new items. Each first page starts a round: answers of an earlier round, late
 * as they may be, are dropped, so a slow page of the chat before never lands in
 * this one. One load runs at a time; keeping up asked for meanwhile runs once it
 * ends.
 */
export function usePaging<A, W = never, N = never>(options: PagingOptions<A, W, N>): Paging<W> {
  const [loading, setLoading] = useState(true)
  const [failure, setFailure] = useState<{ error: string; load: PageLoad }>()
  const [pending, setPending] = useState<PageLoad>()
  const [loaded, setLoaded] = useState(false)
  const [more, setMore] = useState(nothingMore)
  const opts = useLatest(options)
  const latest = useLatest({ loading, more })
  const round = useRef(0)
  const busy = useRef(false)
  const inFlight = useRef<AbortController | null>(null)
  const keepUpWaiting = useRef(false)
  const keepUpRef = useRef<() => Promise<void>>(async () => {})

  // A view that goes drops its round: the aborted requests end as answers of none.
  useEffect(
    () => () => {
      round.current++
      busy.current = false
      keepUpWaiting.current = false
      inFlight.current?.abort()
      inFlight.current = null
    },
    [],
  )

  // A first page says for both sides, a page on one side only for its own.
  const sides = useCallback(
    (load: PageLoad, answer: A) => {
      const said = opts.current.more(answer)
      setMore((had) => {
        const start = load === 'end' ? had.start : !!said.start
        const end = load === 'start' ? had.end : !!said.end
        return start === had.start && end === had.end ? had : { start, end }
      })
    },
    [opts],
  )

  // One request runs at a time; its own signal aborts it when the next round starts or the view goes.
  const signal = useCallback(() => (inFlight.current = new AbortController()).signal, [])

  const load = useCallback(
    async (load: PageLoad, where?: W) => {
      if (load !== 'first' && busy.current) return
      const o = opts.current
      if (load === 'first') {
        round.current++
        inFlight.current?.abort()
        inFlight.current = null
        if (!o.errorUntilAnswered) setFailure(undefined)
      }
      const gen = round.current
      busy.current = true
      setLoading(true)
      setPending(load)
      const ask: PageAsk<W> = where === undefined ? { load } : { load, where }
      const note = o.note?.(ask)
      try {
        const answer = await o.fetch(ask, signal())
        if (gen !== round.current) return
        opts.current.take(ask, answer, note)
        sides(load, answer)
        if (load === 'first') setLoaded(true)
        setFailure(undefined)
      } catch (e) {
        if (gen !== round.current) return
        setFailure({ error: e instanceof Error ? e.message : String(e), load })
      } finally {
        if (gen === round.current) {
          busy.current = false
          setLoading(false)
          setPending(undefined)
          if (keepUpWaiting.current) {
            keepUpWaiting.current = false
            window.setTimeout(() => void keepUpRef.current(), 0)
          }
        }
      }
    },
    [opts, sides, signal],
  )

  const keepUp = useCallback(async () => {
    const o = opts.current
    if (latest.current.more.end || !(o.canKeepUp?.() ?? true)) return
    if (busy.current) {
      keepUpWaiting.current = true
      return
    }
    const gen = round.current
    const ask: PageAsk<W> = { load: 'end', keepUp: true }
    const note = o.note?.(ask)
    busy.current = true
    try {
      const answer = await o.fetch(ask, signal())
      if (gen !== round.current) return
      opts.current.take(ask, answer, note)
      sides('end', answer)
    } catch {
      // The next call tries again.
    } finally {
      if (gen === round.current) busy.current = false
    }
  }, [opts, latest, sides, signal])
  keepUpRef.current = keepUp

  const idle = useCallback(() => !busy.current && !latest.current.loading, [latest])
  const error = failure?.error
  const failed = failure?.load
  return useMemo(
    () => ({ loading, error, failed, pending, loaded, more, load, keepUp, idle }),
    [loading, error, failed, pending, loaded, more, load, keepUp, idle],
  )
}
