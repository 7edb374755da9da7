import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import * as care from '../api/care'
import { getJSON } from '../api/client'
import type { Job, Status } from '../api/types'
import { failureWords } from '../lib/failure'
import { useToast, type ShowToast } from './toasts'

export interface StatusValue {
  /** The last answer of /api/status; undefined before the first. */
  status: Status | undefined
  /** Poll again at once. */
  refresh: () => void
}

const StatusContext = createContext<StatusValue>({ status: undefined, refresh: () => {} })

export function useStatus(): StatusValue {
  return useContext(StatusContext)
}

/** The number of finished jobs: a fetch key for screens whose content changes when jobs end. */
export function useFinishedJobs(): number {
  const { status } = useStatus()
  return status ? status.jobs.filter((j) => j.done).length : 0
}

export const pollGaps = { busy: 2500, calm: 5000, failed: 4000, hidden: 15000 } as const

export function nextPollGap(status: Status | undefined, failed: boolean, hidden: boolean): number {
  if (hidden) return pollGaps.hidden
  if (failed || !status) return pollGaps.failed
  const busy = status.jobs.some((j) => !j.done) || status.link.tone !== 'ok'
  return busy ? pollGaps.busy : pollGaps.calm
}

/** Toasts for jobs that went from not done to done since the last status. */
export function announceJobs(jobs: readonly Job[], seen: Map<number, boolean>, show: ShowToast): void {
  for (const j of jobs) {
    if (seen.get(j.id) === false && j.done) {
      // A stop that was asked for ended as asked: told, not as a failure.
      if (j.error) {
        const w = j.stopped ? { text: j.error } : failureWords(j.error)
        show({ text: `${j.title}: ${w.text}`, tone: j.stopped ? 'ok' : 'bad', ...(w.details ? { details: w.details } : {}) })
      }
      else show({ text: j.result || `${j.title}: done.`, tone: 'ok' })
    }
    seen.set(j.id, j.done)
  }
}

/** Polls /api/status for the whole app and hands the answer to every screen. */
export function StatusPoller({ children }: { children: ReactNode }) {
  const [status, setStatus] = useState<Status | undefined>(undefined)
  const toast = useToast()
  const timer = useRef<number | undefined>(undefined)
  const round = useRef(0)
  const seen = useRef(new Map<number, boolean>())
  const last = useRef<Status | undefined>(undefined)

  const poll = useCallback(async () => {
    window.clearTimeout(timer.current)
    const mine = ++round.current
    let failed = false
    try {
      const answer = await getJSON(care.status())
      if (mine !== round.current) return
      last.current = answer
      setStatus(answer)
      announceJobs(answer.jobs ?? [], seen.current, toast)
    } catch {
      if (mine !== round.current) return
      failed = true
    }
    window.clearTimeout(timer.current)
    timer.current = window.setTimeout(() => void poll(), nextPollGap(last.current, failed, document.hidden))
  }, [toast])

  useEffect(() => {
    void poll()
    const onVisible = () => {
      if (!document.hidden) void poll()
    }
    document.addEventListener('visibilitychange', onVisible)
    return () => {
      document.removeEventListener('visibilitychange', onVisible)
      window.clearTimeout(timer.current)
      round.current++
    }
  }, [poll])

  const refresh = useCallback(() => void poll(), [poll])
  const value = useMemo(() => ({ status, refresh }), [status, refresh])
  return <StatusContext.Provider value={value}>{children}</StatusContext.Provider>
}
