import type { CSSProperties, ReactNode } from 'react'
import { CircleAlert, type LucideIcon } from 'lucide-react'
import { failureWords, type FailureWords } from '../lib/failure'
import { personColour } from '../lib/format'
import { Sentence } from './Sentence'

/** A centred empty-page message; its heading is the page's own (level 1) where nothing else heads the page. */
export function EmptyState({ icon: Icon, heading, level = 2, children }: { icon?: LucideIcon; heading: string; level?: 1 | 2; children?: ReactNode }) {
  const Heading = level === 1 ? 'h1' : 'h2'
  return (
    <div className="empty-state">
      {Icon && <Icon aria-hidden size={40} strokeWidth={1.5} />}
      <Heading>{heading}</Heading>
      {children && <div className="empty-body">{children}</div>}
    </div>
  )
}

export function SkeletonBar({ height = 16, width = '100%', radius }: { height?: number; width?: number | string; radius?: number }) {
  const style: CSSProperties = { height, width, borderRadius: radius }
  return <span className="skeleton" style={style} aria-hidden="true" />
}

export function SkeletonRows({ n = 6 }: { n?: number }) {
  return (
    <div className="skeleton-rows" aria-busy="true" aria-label="Loading" role="status">
      {Array.from({ length: n }, (_, i) => (
        <div className="skeleton-row" key={i}>
          <SkeletonBar height={34} width={34} radius={17} />
          <div className="skeleton-lines">
            <SkeletonBar height={12} width="30%" />
            <SkeletonBar height={14} width={`${60 + ((17 * i) % 35)}%`} />
          </div>
        </div>
      ))}
    </div>
  )
}

/** The technical text of a failure, folded away under "Details". */
export function FailureDetails({ details }: { details?: string }) {
  if (!details) return null
  return (
    <details className="failure-details">
      <summary>Details</summary>
      <code>{details}</code>
    </details>
  )
}

/**
 * A failure's words: Pellistan's sentence, and the technical text under
 * "Details"; made from the failure's text (failureWords) unless given.
 */
export function FailureText({ error = '', words, strong, unworded }: { error?: string; words?: FailureWords; strong?: boolean; unworded?: string }) {
  const w = words ?? failureWords(error, unworded)
  return (
    <div className="failure-text">
      {strong ? (
        <strong>
          <Sentence text={w.text} />
        </strong>
      ) : (
        <Sentence text={w.text} />
      )}
      <FailureDetails details={w.details} />
    </div>
  )
}

/** A failure in an alert line; `unworded` is the sentence for a technical text (failureWords). */
export function ErrorBox({ error, retry, unworded }: { error: string; retry?: () => void; unworded?: string }) {
  return (
    <div className="error-box" role="alert">
      <CircleAlert aria-hidden size={18} />
      <FailureText error={error} unworded={unworded} />
      {retry && (
        <button type="button" className="button" onClick={retry}>
          Try again
        </button>
      )}
    </div>
  )
}

export function CountBar({ value, max, colour }: { value: number; max: number; colour?: number }) {
  const pct = max > 0 ? Math.max(3, Math.min(100, (value / max) * 100)) : 3
  return (
    <span className="count-bar" style={personColour(colour)} aria-hidden="true">
      <span style={{ width: `${pct}%` }} />
    </span>
  )
}
