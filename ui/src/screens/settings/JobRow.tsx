import { useState } from 'react'
import { CircleAlert, CircleCheck, CircleStop, LoaderCircle } from 'lucide-react'
import { stopJob } from '../../api/care'
import type { Job } from '../../api/types'
import { useAction } from '../../app/action'
import { useStatus } from '../../app/status'
import { FailureText } from '../../components'
import { Sentence } from '../../components/Sentence'

/** The width of a running job's bar: its share done, never under 3 %. */
export function jobBarWidth(pct: number | undefined): string {
  return `${Math.max(3, Math.min(100, (pct ?? 0) * 100))}%`
}

export type JobState = 'running' | 'done' | 'failed' | 'stopped'

/** Where a job stands: a stop that was asked for is not shown as a failure. */
export function jobState(job: Job): JobState {
  if (!job.done) return 'running'
  if (job.stopped) return 'stopped'
  return job.error ? 'failed' : 'done'
}

/** Whether the job offers Stop: only a chat export's import stops midway (keeping nothing of it). */
export function canStop(job: Job): boolean {
  return !job.done && job.kind === 'export'
}

/** One background job: running with its progress (and Stop where it can stop), or how it ended. */
export function JobRow({ job }: { job: Job }) {
  const state = jobState(job)
  const { refresh } = useStatus()
  const { run } = useAction()
  const [asked, setAsked] = useState(false)
  const stop = async () => {
    setAsked(true)
    // A refusal most often means it ended just before the press; the status shows how.
    await run(() => stopJob(job.id))
    refresh()
  }
  return (
    <div className={'job-row ' + state}>
      <span className="job-mark">
        {state === 'running' ? (
          <LoaderCircle className="spin" size={18} aria-label="Running" />
        ) : state === 'failed' ? (
          <CircleAlert size={18} aria-label="Failed" />
        ) : state === 'stopped' ? (
          <CircleStop size={18} aria-label="Stopped" />
        ) : (
          <CircleCheck size={18} aria-label="Done" />
        )}
      </span>
      <div className="job-main">
        <strong>{job.title}</strong>
        {state === 'running' && (
          <>
            <span className="job-bar" aria-hidden="true">
              <span style={{ width: jobBarWidth(job.pct) }} />
            </span>
            {job.progress && <span className="faint">{job.progress}</span>}
          </>
        )}
        {state === 'failed' && (
          <div className="bad-text">
            <FailureText error={job.error ?? ''} />
          </div>
        )}
        {state === 'stopped' && (
          <span>
            <Sentence text={job.error ?? ''} />
          </span>
        )}
        {state === 'done' && job.result && (
          <span>
            <Sentence text={job.result} />
          </span>
        )}
      </div>
      {canStop(job) && (
        <button type="button" className="button job-stop" disabled={asked} onClick={() => void stop()}>
          {asked ? 'Stopping…' : 'Stop'}
        </button>
      )}
    </div>
  )
}
