import { useCallback, useEffect, useLayoutEffect, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from 'react'
import { getJSON, isAbort, type Ask } from '../api/client'

export interface Fetched<T> {
  data: T | undefined
  error: string | undefined
  loading: boolean
  reload: () => void
  setData: Dispatch<SetStateAction<T | undefined>>
}

/**
 * GETs address (none: idle). A change of the address or of the extra key, or a
 * reload, aborts the request in flight and starts a new one; the last good
 * answer stays while the new one runs, and an aborted request changes nothing.
 */
export function useFetch<T>(address: Ask<T> | string | null | undefined, key?: unknown): Fetched<T> {
  const [data, setData] = useState<T | undefined>(undefined)
  const [error, setError] = useState<string | undefined>(undefined)
  const [loading, setLoading] = useState<boolean>(!!address)
  const [round, setRound] = useState(0)

  useEffect(() => {
    if (!address) {
      setLoading(false)
      return
    }
    const ctl = new AbortController()
    setLoading(true)
    getJSON<T>(address, ctl.signal).then(
      (answer) => {
        if (ctl.signal.aborted) return
        setData(answer)
        setError(undefined)
        setLoading(false)
      },
      (e: unknown) => {
        if (ctl.signal.aborted || isAbort(e)) return
        setError(e instanceof Error ? e.message : String(e))
        setLoading(false)
      },
    )
    return () => ctl.abort()
    // The key isn't read here: a change of it alone asks again.
  }, [address, round, key])

  const reload = useCallback(() => setRound((n) => n + 1), [])
  return { data, error, loading, reload, setData }
}

/**
 * How many times a value has changed since it was first known: going from
 * nothing (not known yet) to its first value is no change, so a screen that
 * refetches on it asks once on opening, not twice.
 */
export function useChangeCount<T>(value: T | null | undefined): number {
  const seen = useRef<{ value: T | null | undefined; n: number }>({ value, n: 0 })
  const s = seen.current
  if (value !== s.value) {
    if (s.value !== undefined && s.value !== null) s.n++
    s.value = value
  }
  return s.n
}

/** The value, following its input once it has been quiet for the given time. */
export function useDebounced<T>(value: T, quietMs = 220): T {
  const [settled, setSettled] = useState(value)
  useEffect(() => {
    const t = window.setTimeout(() => setSettled(value), quietMs)
    return () => window.clearTimeout(t)
  }, [value, quietMs])
  return settled
}

/**
 * For a panel or menu that takes the focus when it opens: when it closes with
 * the focus inside it (or with the focus dropped on the page), the focus goes
 * back to what had it before the panel opened. Call before the panel moves the
 * focus into itself.
 */
export function useFocusReturn(box: RefObject<HTMLElement | null>) {
  useLayoutEffect(() => {
    const opener = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null
    // The panel as it is when it closes, not as it was when it opened.
    const closing = box
    return () => {
      const focus = document.activeElement
      const lost = !focus || focus === document.body || !!closing.current?.contains(focus)
      if (lost && opener?.isConnected) opener.focus({ preventScroll: true })
    }
  }, [box])
}

/** The latest value in a ref, for handlers that must not re-subscribe. */
export function useLatest<T>(value: T) {
  const ref = useRef(value)
  ref.current = value
  return ref
}

/**
 * An element's distance from the top of the scrolling page (#page), measured once and again
 * only when something above it or the page itself changes size: never while
 * scrolling, where a read of the layout would force the browser to lay the page
 * out again in every frame.
 */
export function useOffsetInPage(target: RefObject<HTMLElement | null>): number {
  const [margin, setMargin] = useState(0)
  useLayoutEffect(() => {
    const el = target.current
    const page = document.getElementById('page')
    if (!el || !page) return
    const measure = () => {
      const top = el.getBoundingClientRect().top - page.getBoundingClientRect().top + page.scrollTop
      setMargin((had) => (Math.abs(top - had) > 0.5 ? top : had))
    }
    measure()
    const watch = new ResizeObserver(measure)
    // What stands above it changes the parent's height too (a line that appears, a
    // box that grows); the page's own size changes on a resized window.
    for (let c = el.previousElementSibling; c; c = c.previousElementSibling) watch.observe(c)
    if (el.parentElement) watch.observe(el.parentElement)
    watch.observe(page)
    return () => watch.disconnect()
  }, [target])
  return margin
}
