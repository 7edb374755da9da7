import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from 'react'
import { getJSON, isAbort } from '../api/client'

export interface Fetched<T> {
  data: T | undefined
  error: string | undefined
  loading: boolean
  reload: () => void
  setData: Dispatch<SetStateAction<T | undefined>>
}

/**
 * GETs address (none: idle). A change of the address or of an extra key, or a
 * reload, aborts the request in flight and starts a new one; the last good
 * answer stays while the new one runs, and an aborted request changes nothing.
 */
export function useFetch<T>(address: string | null | undefined, ...keys: unknown[]): Fetched<T> {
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
    // The extra keys are compared one by one, as the caller passes them.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [address, round, ...keys])

  const reload = useCallback(() => setRound((n) => n + 1), [])
  return { data, error, loading, reload, setData }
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

/** The latest value in a ref, for handlers that must not re-subscribe. */
export function useLatest<T>(value: T) {
  const ref = useRef(value)
  ref.current = value
  return ref
}
