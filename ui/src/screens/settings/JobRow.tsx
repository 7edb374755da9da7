import { CircleAlert, CircleCheck, LoaderCircle } from 'lucide-react'
import type { Job } from '../../api/types'

/** The width of a running job's bar: its share done, never under 3 %. */
export function jobBarWidth(pct: number | undefined): string {
  return `${Math.max(3, Math.min(100, (pct ?? 0) * 100))}%`
}

/** One background job: running with its progress, or its result or error. */
export function JobRow({ job }: { job: Job }) {
  const failed = job.done && !!job.error
  return (
    <div className={'job-row' + (failed ? ' failed' : job.done ? ' done' : ' running')}>
      <span className="job-mark">
        {!job.done ? (
          <LoaderCircle className="spin" size={18} aria-label="Running" />
        ) : failed ? (
          <CircleAlert size={18} aria-label="Failed" />
        ) : (
          <CircleCheck size={18} aria-label="Done" />
        )}
      </span>
      <div className="job-main">
        <strong>{job.title}</strong>
        {!job.done && (
          <>
            <span className="job-bar" aria-hidden="true">
              <span style={{ width: jobBarWidth(job.pct) }} />
            </span>
            {job.progress && <span className="faint">{job.progress}</span>}
          </>
        )}
        {job.done && (failed ? <span className="bad-text">{job.error}</span> : job.result && <span>{job.result}</span>)}
      </div>
    </div>
  )
}
