import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import * as care from '../api/care'
import { ApiError, getJSON, noAnswer, setProgramGone } from '../api/client'
import type { Job, Status } from '../api/types'
import { failureWords } from '../lib/failure'
import { useToast, type ShowToast } from './toasts'

/**
 * Whether the pages can reach the program: "ok" while it answers; "stopped"
 * once a few polls in a row got no answer at all (the program isn't running);
 * "locked" while it answers but no longer lets this page in (it was started
 * again, with a new key, since this page came in).
 */
export type Reach = 'ok' | 'stopped' | 'locked'

export interface StatusValue {
  /** The last answer of /api/status; undefined before the first. */
  status: Status | undefined
  /** Poll again at once. */
  refresh: () => void
  reach: Reach
  /** The command that lets this browser in again, as the program names it when it refuses the page. */
  openCommand: string
}

const StatusContext = createContext<StatusValue>({ status: undefined, refresh: () => {}, reach: 'ok', openCommand: 'pellistan open' })

/** Polls in a row without an answer before the pages say that Pellistan isn't running: one missed poll is no stop. */
export const stoppedAfter = 3

export interface Reaching {
  reach: Reach
  /** Polls in a row that got no answer. */
  misses: number
}

/** How a poll ended: an answer, no answer at all, the gate's refusal, or another error status from the program. */
export type PollOutcome = 'answered' | 'no answer' | 'locked out' | 'error'

export function pollOutcome(e: unknown): PollOutcome {
  if (e instanceof ApiError && e.status === noAnswer) return 'no answer'
  if (e instanceof ApiError && e.status === 401) return 'locked out'
  return 'error'
}

/** Where the pages stand after a poll ended so. */
export function reachAfter(had: Reaching, outcome: PollOutcome): Reaching {
  if (outcome === 'no answer') {
    const misses = had.misses + 1
    return { reach: misses >= stoppedAfter ? 'stopped' : had.reach, misses }
  }
  if (outcome === 'locked out') return { reach: 'locked', misses: 0 }
  // Any other answer comes from a program that runs and lets this page in.
  return { reach: 'ok', misses: 0 }
}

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
  const [reaching, setReaching] = useState<Reaching>({ reach: 'ok', misses: 0 })
  const reachingNow = useRef<Reaching>(reaching)
  const [openCommand, setOpenCommand] = useState('pellistan open')

  // The requests learn at once whether the program is gone, before the pages
  // draw it, so an action that fails after the poll says what the pages say.
  const reached = useCallback((outcome: PollOutcome) => {
    const next = reachAfter(reachingNow.current, outcome)
    reachingNow.current = next
    setProgramGone(next.reach === 'stopped')
    setReaching(next)
  }, [])

  const poll = useCallback(async () => {
    window.clearTimeout(timer.current)
    const mine = ++round.current
    let failed = false
    try {
      const answer = await getJSON(care.status())
      if (mine !== round.current) return
      last.current = answer
      setStatus(answer)
      reached('answered')
      announceJobs(answer.jobs ?? [], seen.current, toast)
    } catch (e) {
      if (mine !== round.current) return
      failed = true
      if (e instanceof ApiError && e.status === 401 && e.open) setOpenCommand(e.open)
      reached(pollOutcome(e))
    }
    window.clearTimeout(timer.current)
    timer.current = window.setTimeout(() => void poll(), nextPollGap(last.current, failed, document.hidden))
  }, [toast, reached])

  useEffect(() => {
    // The poll's round counter, moved on when the poller stops so that a poll
    // still in flight hands nothing on.
    const rounds = round
    void poll()
    const onVisible = () => {
      if (!document.hidden) void poll()
    }
    document.addEventListener('visibilitychange', onVisible)
    return () => {
      document.removeEventListener('visibilitychange', onVisible)
      window.clearTimeout(timer.current)
      rounds.current++
      setProgramGone(false)
    }
  }, [poll])

  const refresh = useCallback(() => void poll(), [poll])
  const reach = reaching.reach
  const value = useMemo(() => ({ status, refresh, reach, openCommand }), [status, refresh, reach, openCommand])
  return <StatusContext.Provider value={value}>{children}</StatusContext.Provider>
}
