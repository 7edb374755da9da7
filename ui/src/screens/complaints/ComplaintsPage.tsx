import { useEffect, useRef, useState } from 'react'
import { Link, useNavigate, useSearchParams } from 'react-router'
import { Download, MessageSquareWarning, SlidersHorizontal, X } from 'lucide-react'
import * as cases from '../../api/cases'
import { Statuses, type CasesAnswer } from '../../api/types'
import { EmptyState, ErrorBox, SkeletonRows } from '../../components'
import { useDebounced, useFetch, useLatest } from '../../lib/hooks'
import { formatNumber, countOf } from '../../lib/format'
import { CasesTab, ChecksTab, RepeatsTab } from './CaseTabs'
import { ComplaintSources } from './ComplaintSources'
import { UnreadPostsPanel } from '../unread/UnreadPostsPanel'
import { FailureTypesEditor, FieldNamesEditor } from './Editors'
import { ComplaintsOverview } from './Overview'
import {
  activeChips,
  casesQuery,
  changeAddress,
  checksCount,
  chosenCount,
  clearedAddress,
  dayLabel,
  headerCount,
  onceLabel,
  onceTip,
  tabAddress,
  tabOf,
  unreadBanner,
  type Tab,
} from './rules'
import './complaints.css'

/** Sets the given keys (an empty value removes one) and drops the page; with a tab, opens it. */
export type Go = (change: Record<string, string | undefined>, tab?: Tab) => void

export function ComplaintsPage() {
  const [params] = useSearchParams()
  const navigate = useNavigate()
  const tab = tabOf(params)
  const query = casesQuery(params)
  const { data, error, reload } = useFetch(cases.list(query))
  const paramsRef = useLatest(params)
  const go: Go = (change, t) => void navigate({ search: changeAddress(paramsRef.current, change, t) })
  const drill = (change: Record<string, string | undefined>) => go(change, 'cases')

  // The search box: its text follows `q`, and a quiet 300 ms writes it back.
  const q = params.get('q') ?? ''
  const [typed, setTyped] = useState(q)
  const pushed = useRef(q)
  const settled = useDebounced(typed.trim(), 300)
  useEffect(() => {
    if (q !== pushed.current) {
      pushed.current = q
      setTyped(q)
    }
  }, [q])
  // Only a newly settled text writes the address.
  const navigateNow = useLatest(navigate)
  useEffect(() => {
    if (settled === (paramsRef.current.get('q') ?? '')) return
    pushed.current = settled
    void navigateNow.current({ search: changeAddress(paramsRef.current, { q: settled }) })
  }, [settled, paramsRef, navigateNow])

  const chosen = chosenCount(params)
  const clear = () => {
    setTyped('')
    pushed.current = ''
    void navigate({ search: clearedAddress(params) })
  }

  const title = <h1 className="screen-title">Complaints</h1>
  if (error) {
    return (
      <div className="screen complaints">
        {title}
        <ErrorBox error={error} retry={reload} />
      </div>
    )
  }
  if (!data) {
    // The first answer after a start waits for the complaints to be read out
    // of the messages, which takes a while in a large archive.
    return (
      <div className="screen complaints">
        {title}
        <p className="complaints-line complaints-reading" role="status">
          Reading the complaint forms in your chats…
        </p>
        <SkeletonRows n={8} />
      </div>
    )
  }

  const sources = data.sources && <ComplaintSources sources={data.sources} onChange={reload} />
  if (data.all === 0 && tab !== 'types') {
    return (
      <div className="screen complaints">
        {title}
        {sources}
        <EmptyState icon={MessageSquareWarning} heading="No complaints yet">
          <p>
            Pellistan reads the posts written in the numbered complaint form (CSM, Expert ID, SR, Barcode, Sales Date, Actual Problem, Details) in the chats you
            mark as complaint groups (a chat’s ⋯ menu, “What this chat is for”), and builds the analysis from them.
          </p>
          <p>
            <Link className="button" to="/settings#old-messages">
              Bring in older messages
            </Link>
          </p>
        </EmptyState>
      </div>
    )
  }

  const exportHref = cases.listExport(query)
  return (
    <div className="screen complaints">
      <header className="complaints-head">
        <div>
          {title}
          <HeaderLine answer={data} anyChoice={chosen > 0} />
        </div>
        <a className="button" href={exportHref} download>
          <Download aria-hidden size={16} /> Save as spreadsheet
        </a>
      </header>
      {data.all > 0 && (
        <Choices
          params={params}
          answer={data}
          chosen={chosen}
          typed={typed}
          setTyped={setTyped}
          go={go}
          clear={clear}
        />
      )}
      <TabBar params={params} tab={tab} answer={data} />
      {sources}
      {tab !== 'checks' && data.unread > 0 && (
        <p className="unread-banner" role="note">
          {unreadBanner(data.unread)}{' '}
          <Link className="button ghost" to={{ search: tabAddress(params, 'checks') }}>
            Review
          </Link>
        </p>
      )}
      <div className="complaints-body" role="region" aria-label={tabLabels.find((t) => t.tab === tab)?.label ?? 'Overview'}>
        {tab === '' && <ComplaintsOverview answer={data} drill={drill} />}
        {tab === 'cases' && <CasesTab answer={data} params={params} go={go} />}
        {tab === 'repeats' && <RepeatsTab answer={data} query={query} />}
        {tab === 'checks' && (
          <ChecksTab answer={data} drill={drill}>
            <UnreadPostsPanel onChanged={reload} onAddNames={() => void navigate({ search: tabAddress(params, 'reading') })} />
          </ChecksTab>
        )}
        {tab === 'types' && <FailureTypesEditor onSaved={reload} />}
        {tab === 'reading' && <FieldNamesEditor onSaved={reload} />}
      </div>
    </div>
  )
}

function HeaderLine({ answer, anyChoice }: { answer: CasesAnswer; anyChoice: boolean }) {
  const reading = answer.sources?.reading ?? []
  return (
    <p className="complaints-line">
      {headerCount(answer, anyChoice)} from{' '}
      {reading.length > 0 ? (
        <span className="complaints-groups" title="Complaint groups: change in a chat’s ⋯ menu, “What this chat is for”">
          {reading.map((s) => s.name).join(' and ')}
        </span>
      ) : (
        countOf(answer.choices.chats.length, 'group')
      )}
      {answer.span.from > 0 && `, ${dayLabel(answer.span.from)} – ${dayLabel(answer.span.to)}`}.
    </p>
  )
}

const tabLabels: { tab: Tab; label: string; count?: (a: CasesAnswer) => number }[] = [
  { tab: '', label: 'Overview' },
  { tab: 'cases', label: 'Cases', count: (a) => a.selected },
  { tab: 'repeats', label: 'Same unit again', count: (a) => a.repeatCount },
  { tab: 'checks', label: 'Checks', count: checksCount },
  { tab: 'types', label: 'Failure types' },
  { tab: 'reading', label: 'Field names & words' },
]

function TabBar({ params, tab, answer }: { params: URLSearchParams; tab: Tab; answer: CasesAnswer }) {
  return (
    <nav className="complaints-tabs" aria-label="Views">
      {tabLabels.map((t) => {
        const n = t.count?.(answer) ?? 0
        return (
          <Link key={t.tab} to={{ search: tabAddress(params, t.tab) }} aria-current={tab === t.tab ? 'page' : undefined}>
            {t.label}
            {n > 0 && <span className="tab-count">{formatNumber(n)}</span>}
          </Link>
        )
      })}
    </nav>
  )
}

interface ChoicesProps {
  params: URLSearchParams
  answer: CasesAnswer
  chosen: number
  typed: string
  setTyped: (s: string) => void
  go: Go
  clear: () => void
}

function Choices({ params, answer, chosen, typed, setTyped, go, clear }: ChoicesProps) {
  const [open, setOpen] = useState(false)
  const get = (k: string) => params.get(k) ?? ''
  const by = get('by') === 'found' ? 'found' : ''
  const once = get('once') === '1'
  const chips = activeChips(params, answer)
  const choice = (key: string, label: string, options: { value: string; text: string }[]) => {
    const value = get(key)
    const known = value === '' || options.some((o) => o.value === value)
    return (
      <select aria-label={label} className={value !== '' ? 'on' : undefined} value={value} onChange={(e) => go({ [key]: e.target.value })}>
        <option value="">{label}</option>
        {!known && <option value={value}>{value}</option>}
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.text}
          </option>
        ))}
      </select>
    )
  }
  return (
    <section className="choices-wrap" aria-label="Choices">
      <button type="button" className="button choices-toggle" aria-expanded={open} aria-controls="complaint-choices" onClick={() => setOpen(!open)}>
        <SlidersHorizontal aria-hidden size={16} />
        {open ? 'Hide choices' : 'Choose model, type, dates…' + (chosen > 0 ? ` (${chosen} chosen)` : '')}
      </button>
      <div id="complaint-choices" className={'case-choices' + (open ? ' open' : '')}>
        <div className="choices-row">
          <span className="choices-find">
            <input type="search" aria-label="Find cases" placeholder="SR, barcode or words" value={typed} onChange={(e) => setTyped(e.target.value)} />
            {typed !== '' && (
              <button type="button" className="icon-button" aria-label="Clear the search" onClick={() => setTyped('')}>
                <X aria-hidden size={16} />
              </button>
            )}
          </span>
          {choice(
            'model',
            'All models',
            answer.choices.models.map((m) => ({ value: m.name, text: `${m.name} (${formatNumber(m.n)})` })),
          )}
          {choice(
            'type',
            'All failure types',
            answer.choices.types.map((t) => ({ value: t, text: t })),
          )}
          {answer.choices.chats.length > 1 &&
            choice(
              'chat',
              'All groups',
              answer.choices.chats.map((c) => ({ value: c.id, text: c.name })),
            )}
          {choice(
            'csm',
            'All service centres',
            answer.choices.centers.map((c) => ({ value: c.name, text: `${c.name} (${formatNumber(c.n)})` })),
          )}
          {choice('status', 'Any QA status', [
            { value: 'open', text: 'Not closed' },
            { value: 'none', text: 'Nothing done yet' },
            ...Statuses.map((s) => {
              const n = answer.statuses.find((x) => x.key === s.Key)?.n ?? 0
              return { value: s.Key, text: `${s.Label} (${formatNumber(n)})` }
            }),
          ])}
          <span className="choices-dates">
            <input type="date" aria-label="Reported from" className={get('from') ? 'on' : undefined} value={get('from')} onChange={(e) => go({ from: e.target.value })} />
            <span aria-hidden="true">to</span>
            <input type="date" aria-label="Reported until" className={get('to') ? 'on' : undefined} value={get('to')} onChange={(e) => go({ to: e.target.value })} />
          </span>
        </div>
        <div className="choices-row">
          <span className="count-by">
            <span aria-hidden="true">Count by</span>
            <span className="segmented" role="group" aria-label="Count each case by">
              <button type="button" aria-pressed={by === ''} title="The failure type of the reported problem line" onClick={() => go({ by: '' })}>
                What was reported
              </button>
              <button
                type="button"
                aria-pressed={by === 'found'}
                title="What the details say was found; the reported problem when the details don’t name a cause. A type chosen by hand always counts."
                onClick={() => go({ by: 'found' })}
              >
                What was found
              </button>
            </span>
          </span>
          <label className="once-switch" title={onceTip(answer.rules)}>
            <input type="checkbox" role="switch" checked={once} onChange={() => go({ once: once ? '' : '1' })} />
            <span>{onceLabel(answer.bursts)}</span>
          </label>
          {chips.map((c) => (
            <button key={c.key} type="button" className="button active-chip" onClick={() => go({ [c.key]: '' })} title="Remove this choice">
              {c.label} <X aria-hidden size={14} />
            </button>
          ))}
          {chosen > 0 && (
            <button type="button" className="button ghost" onClick={clear}>
              Clear choices
            </button>
          )}
        </div>
      </div>
    </section>
  )
}
