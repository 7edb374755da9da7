// The Cases, Same unit again and Checks tabs of the Complaints screen.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react'
import { Link } from 'react-router'
import { useVirtualizer } from '@tanstack/react-virtual'
import { Camera, CircleAlert, CloudOff, FileText, Inbox, RotateCcw, Video } from 'lucide-react'
import * as casesApi from '../../api/cases'
import { pathTo } from '../../api/client'
import { statusLabel, unsortedType, type CaseRow, type CasesAnswer, type Repeat } from '../../api/types'
import { CodeChip, EmptyState, ErrorBox, SkeletonRows } from '../../components'
import { useFetch } from '../../lib/hooks'
import { countOf, formatDate, formatNumber } from '../../lib/format'
import type { Go } from './ComplaintsPage'
import { timeInUse } from '../../lib/format'
import { casesLine, gapLine, singularCheck } from './rules'

export function TypeChip({ name, prefix = '' }: { name: string; prefix?: string }) {
  return <span className={'type-chip' + (name === unsortedType ? ' unsorted' : '')}>{prefix + name}</span>
}

const orders = [
  { value: '', text: 'Newest first' },
  { value: 'oldest', text: 'Oldest first' },
  { value: 'service', text: 'Shortest time in use first' },
  { value: 'evidence', text: 'Most photos and videos first' },
]

export function CasesTab({ answer, params, go }: { answer: CasesAnswer; params: URLSearchParams; go: Go }) {
  if (answer.list.length === 0) {
    return (
      <EmptyState icon={Inbox} heading="No cases match these choices">
        <p>Clear some of the choices above to see more.</p>
      </EmptyState>
    )
  }
  const sort = params.get('sort') ?? ''
  return (
    <>
      <div className="cases-head">
        <p className="cases-line">{casesLine(answer)}</p>
        <label className="cases-order">
          Order{' '}
          <select value={orders.some((o) => o.value === sort) ? sort : ''} onChange={(e) => go({ sort: e.target.value })}>
            {orders.map((o) => (
              <option key={o.value} value={o.value}>
                {o.text}
              </option>
            ))}
          </select>
        </label>
      </div>
      <ul className="case-lines">
        {answer.list.map((c) => (
          <li key={c.key}>
            <CaseLine row={c} />
          </li>
        ))}
      </ul>
      {answer.pages > 1 && (
        <nav className="pager" aria-label="Pages">
          <button type="button" className="button" disabled={answer.page <= 1} onClick={() => go({ page: String(answer.page - 1) })}>
            Previous
          </button>
          <span>
            {answer.page} of {answer.pages}
          </span>
          <button type="button" className="button" disabled={answer.page >= answer.pages} onClick={() => go({ page: String(answer.page + 1) })}>
            Next
          </button>
        </nav>
      )}
    </>
  )
}

function Count({ n, icon, tip, warn }: { n: number; icon: ReactNode; tip: string; warn?: boolean }) {
  if (n <= 0) return null
  return (
    <span className={'evidence-count' + (warn ? ' warn' : '')} title={tip}>
      {icon}
      {formatNumber(n)}
      <span className="visually-hidden"> {tip.toLowerCase()}</span>
    </span>
  )
}

export function CaseLine({ row }: { row: CaseRow }) {
  const none = row.photos + row.videos + row.files + row.unsaved === 0
  return (
    <Link className="case-line" to={pathTo('/complaints/case', row.key)}>
      <span className="cl-when">
        <span className="cl-main">{formatDate(row.reported)}</span>
        <span className="cl-sub">{row.sr ? 'SR ' + row.sr : 'no SR'}</span>
      </span>
      <span className="cl-unit">
        <span className="cl-main">
          {row.model}
          {row.version && ' · ' + row.version}
        </span>
        <span className={'cl-sub' + (row.barcode ? ' mono' : '')}>{row.barcode || 'no barcode'}</span>
      </span>
      <span className="cl-what">
        <span className="cl-main cl-problem">{row.problem || 'No problem line'}</span>
        <span className="cl-sub">
          <TypeChip name={row.type} />
          {row.finding && row.finding !== row.type && <TypeChip name={row.finding} prefix="found: " />}
        </span>
      </span>
      <span className="cl-where">
        <span className="cl-main">{row.center}</span>
        <span className="cl-sub">in use {timeInUse(row.days)}</span>
      </span>
      <span className="cl-evidence">
        <Count n={row.photos} icon={<Camera aria-hidden size={14} />} tip="Photos" />
        <Count n={row.videos} icon={<Video aria-hidden size={14} />} tip="Videos" />
        <Count n={row.files} icon={<FileText aria-hidden size={14} />} tip="Voice messages and files" />
        <Count n={row.unsaved} icon={<CloudOff aria-hidden size={14} />} tip="Files the archive knows about but doesn't have yet" warn />
        {none && <span className="cl-faint">no photos</span>}
      </span>
      <span className="cl-flags">
        {row.status && <span className={'flag status-' + row.status}>{statusLabel(row.status)}</span>}
        {row.onUnit > 1 && (
          <span className="flag" title="This fridge has more than one complaint">
            {row.onUnit} on this unit
          </span>
        )}
        {row.burstSize > 0 && (
          <span
            className={'flag' + (row.notCounted ? ' faint' : '')}
            title={
              row.notCounted
                ? 'Posted in a batch; with “Count each batch once”, an earlier case in it with the same failure on the same model counts for this one'
                : 'Posted by the same person in quick succession with other cases'
            }
          >
            batch of {row.burstSize}
            {row.notCounted && ', not counted'}
          </span>
        )}
        {(row.doubts ?? 0) > 0 && (
          <span className="flag" title="A photo sent around this complaint could as well belong to another case posted at the same time">
            photo close call
          </span>
        )}
        {row.posts > 1 && <span className="flag">posted {row.posts}×</span>}
      </span>
    </Link>
  )
}

export function RepeatsTab({ answer, query }: { answer: CasesAnswer; query: string }) {
  // The list's answer brings the first page of fridges; later pages come when asked for.
  const [asked, setAsked] = useState(1)
  const [more, setMore] = useState<Repeat[]>([])
  const next = useFetch(asked > 1 ? casesApi.repeats(query, asked) : null)
  useEffect(() => {
    const got = next.data
    if (got && got.page === asked) setMore((m) => [...m, ...got.repeats])
  }, [next.data, asked])
  if (answer.repeatCount === 0) {
    return (
      <EmptyState icon={RotateCcw} heading="No fridge has come back">
        <p>When the same barcode turns up in a new complaint, it shows here with the time between them.</p>
      </EmptyState>
    )
  }
  const repeats = more.length > 0 ? [...answer.repeats, ...more] : answer.repeats
  const waiting = asked > 1 && next.loading
  return (
    <>
      <p className="cases-line">
        {countOf(answer.repeatCount, 'fridge')} with more than one complaint. A repair that didn’t hold, or a fault that keeps coming back, shows here first.
      </p>
      <RepeatList repeats={repeats} />
      {next.error && <ErrorBox error={next.error} retry={next.reload} />}
      {repeats.length < answer.repeatCount && (
        <button type="button" className="repeat-more" disabled={waiting} onClick={() => setAsked((n) => n + 1)}>
          {waiting ? 'Loading…' : 'Show more fridges'}
        </button>
      )}
    </>
  )
}

/** The panels kept virtual: a large archive has thousands of fridges that came back. */
function RepeatList({ repeats }: { repeats: Repeat[] }) {
  const list = useRef<HTMLUListElement>(null)
  const [margin, setMargin] = useState(0)
  useLayoutEffect(() => {
    const page = document.getElementById('page')
    if (list.current && page) setMargin(list.current.getBoundingClientRect().top - page.getBoundingClientRect().top + page.scrollTop)
  }, [])
  // A new key function makes the list lay out every row again.
  const itemKey = useCallback((i: number) => repeats[i]!.barcode, [repeats])
  const virtual = useVirtualizer({
    count: repeats.length,
    getScrollElement: () => document.getElementById('page'),
    estimateSize: (i) => 64 + 44 * repeats[i]!.n,
    overscan: 6,
    scrollMargin: margin,
    getItemKey: itemKey,
    initialRect: { width: 1000, height: 900 },
  })
  return (
    <ul className="repeat-list" ref={list} style={{ height: virtual.getTotalSize() }}>
      {virtual.getVirtualItems().map((v) => (
        <li key={v.key} data-index={v.index} ref={virtual.measureElement} className="repeat-item" style={{ transform: `translateY(${v.start - margin}px)` }}>
          <RepeatPanel repeat={repeats[v.index]!} />
        </li>
      ))}
    </ul>
  )
}

/** One fridge; its cases' rows are asked for once the panel is shown. */
function RepeatPanel({ repeat }: { repeat: Repeat }) {
  const rows = useFetch(casesApi.repeat(repeat.barcode))
  const cases = rows.data?.cases
  return (
    <section className="repeat-panel" aria-label={'Unit ' + repeat.barcode}>
      <div className="repeat-head">
        <CodeChip value={repeat.barcode} />
        <span>{repeat.model}</span>
        <span className="cl-faint">{countOf(repeat.n, 'complaint')}</span>
      </div>
      {rows.error && <ErrorBox error={rows.error} retry={rows.reload} />}
      {!cases && !rows.error && <SkeletonRows n={repeat.n} />}
      {cases && (
        <ol className="repeat-cases">
          {cases.map((c, i) => (
            <li key={c.key}>
              {i > 0 && <span className="repeat-gap">{gapLine(cases[i - 1]!.reported, c.reported)}</span>}
              <Link className="repeat-case" to={pathTo('/complaints/case', c.key)}>
                <span className="cl-main">{formatDate(c.reported)}</span>
                <TypeChip name={c.type} />
                <span className="cl-problem">{c.problem}</span>
                <span className="cl-faint">{c.center}</span>
              </Link>
            </li>
          ))}
        </ol>
      )}
    </section>
  )
}

export function ChecksTab({ answer, drill, children }: { answer: CasesAnswer; drill: (change: Record<string, string>) => void; children?: ReactNode }) {
  return (
    <>
      {children}
      <p className="checks-lede">
        Cases whose figures can’t be fully trusted yet. Fixing them makes every count above more reliable; none of them are hidden from the analysis.
      </p>
      <ul className="check-list">
        {answer.checks.map((c) => (
          <li key={c.key}>
            {c.n > 0 ? (
              <button type="button" className="check-button" onClick={() => drill({ check: c.key })}>
                <CircleAlert aria-hidden size={18} className="check-icon" />
                <span>
                  <strong>{countOf(c.n, 'case')}</strong> {c.n === 1 ? singularCheck(c.text) : c.text}
                </span>
                <span className="check-show">Show them</span>
              </button>
            ) : (
              <button type="button" className="check-button calm" disabled>
                <span className="check-none">No cases</span>
                <span>{c.text}</span>
              </button>
            )}
          </li>
        ))}
      </ul>
    </>
  )
}
