// The Overview tab: the analysis panels drawn from the list answer the screen
// already holds. Every figure is a button that opens the cases behind it.
import { useRef, type CSSProperties, type KeyboardEvent, type ReactNode } from 'react'
import { Inbox, TrendingUp } from 'lucide-react'
import { unsortedType, type CasesAnswer, type CountRow } from '../../api/types'
import { EmptyState } from '../../components'
import { useTheme } from '../../app/theme'
import { countOf, formatNumber } from '../../lib/format'
import {
  currentMonth,
  cutNote,
  dayLabel,
  expertPosters,
  failsNote,
  findingColumns,
  isoDateMs,
  monthLabel,
  noSaleDate,
  seriesHeights,
  shade,
  share,
  timeInUse,
  usualText,
  type Cut,
} from './rules'

type Drill = (change: Record<string, string>) => void

/**
 * Arrow keys move between the buttons of a chart or table, which is one Tab
 * stop: the last one focused keeps tabindex 0.
 */
function useRoving() {
  const box = useRef<HTMLDivElement>(null)
  const buttons = () => Array.from(box.current?.querySelectorAll<HTMLButtonElement>('button[data-rove]:not(:disabled)') ?? [])
  const onKeyDown = (e: KeyboardEvent) => {
    const all = buttons()
    const at = all.indexOf(document.activeElement as HTMLButtonElement)
    if (at < 0) return
    const to = { ArrowLeft: at - 1, ArrowUp: at - 1, ArrowRight: at + 1, ArrowDown: at + 1, Home: 0, End: all.length - 1 }[e.key]
    if (to === undefined) return
    e.preventDefault()
    all[Math.max(0, Math.min(all.length - 1, to))]?.focus()
  }
  const onFocus = (e: React.FocusEvent) => {
    const target = e.target as HTMLElement
    if (!target.matches('button[data-rove]')) return
    for (const b of buttons()) b.tabIndex = b === target ? 0 : -1
  }
  return { ref: box, onKeyDown, onFocus }
}

/** Index of the first enabled value: the one Tab stop of a chart before any is focused. */
function firstOn(values: readonly number[]): number {
  return values.findIndex((v) => v > 0)
}

function Panel({ title, note, wide, children }: { title: string; note?: ReactNode; wide?: boolean; children: ReactNode }) {
  return (
    <section className={'ov-panel' + (wide ? ' wide' : '')} aria-label={title}>
      <h2>{title}</h2>
      {note && <p className="panel-note">{note}</p>}
      {children}
    </section>
  )
}

function CutLine(props: Cut) {
  const s = cutNote(props)
  return s ? <p className="cut-note">{s}</p> : null
}

function Bar({ n, max }: { n: number; max: number }) {
  return (
    <span className="rank-bar" aria-hidden="true">
      <span style={{ width: `${Math.max(1, (n / Math.max(1, max)) * 100)}%` }} />
    </span>
  )
}

export function RankList({ items, onPick, label, second }: { items: CountRow[]; onPick: (name: string) => void; label?: (name: string) => string; second?: (name: string) => string }) {
  const max = Math.max(1, ...items.map((i) => i.n))
  return (
    <ul className="rank-list">
      {items.map((i) => {
        const sub = second?.(i.name) ?? ''
        return (
          <li key={i.name}>
            <button type="button" className={'rank-row' + (i.name === unsortedType ? ' unsorted' : '')} onClick={() => onPick(i.name)}>
              <span className="rank-name">
                {label ? label(i.name) : i.name}
                {sub && <span className="rank-sub">{sub}</span>}
              </span>
              <Bar n={i.n} max={max} />
              <span className="rank-n">{formatNumber(i.n)}</span>
              <span className="rank-share">{share(i.share)}</span>
            </button>
          </li>
        )
      })}
    </ul>
  )
}

interface MonthChartProps {
  label?: string
  total?: number
  months: readonly string[]
  values: readonly number[]
  max: number
  tall?: boolean
  tip: (month: string, n: number, partial: boolean) => string
  onPick: (month: string) => void
  now?: number
  /** Marks the current calendar month as partial. */
  partial?: boolean
}

export function MonthChart({ label, total, months, values, max, tall, tip, onPick, now = Date.now(), partial = true }: MonthChartProps) {
  const rove = useRoving()
  const current = partial ? currentMonth(now) : ''
  const first = firstOn(values)
  const last = months[months.length - 1] ?? ''
  return (
    <div className={'month-chart' + (tall ? ' tall' : '')} role="group" aria-label={label ?? 'Months'}>
      {label !== undefined && (
        <div className="month-head">
          <span className={label === unsortedType ? 'unsorted-text' : undefined}>{label}</span>
          <span className="month-total">{formatNumber(total ?? 0)}</span>
        </div>
      )}
      <div className="month-bars" ref={rove.ref} onKeyDown={rove.onKeyDown} onFocus={rove.onFocus}>
        {months.map((m, i) => {
          const n = values[i] ?? 0
          const isNow = m === current
          const text = tip(m, n, isNow)
          return (
            <button
              key={m}
              type="button"
              data-rove=""
              tabIndex={i === first ? 0 : -1}
              className={'mc-bar' + (isNow ? ' partial' : '')}
              disabled={n === 0}
              title={text}
              aria-label={text}
              onClick={() => onPick(m)}
            >
              <span style={{ height: `${max > 0 ? (Math.min(n, max) / max) * 100 : 0}%` }} />
            </button>
          )
        })}
      </div>
      {months.length > 0 && (
        <div className="month-axis" aria-hidden="true">
          <span>{monthLabel(months[0]!)}</span>
          <span>
            {monthLabel(last)}
            {last === current && ' (so far)'}
          </span>
        </div>
      )}
    </div>
  )
}

interface HeatRow {
  key: string
  label: string
  total?: number
  cells: Record<string, number>
}

interface HeatColumn {
  key: string
  label: string
  mark?: string
}

interface HeatTableProps {
  caption: string
  rows: HeatRow[]
  columns: HeatColumn[]
  totalHeading?: string
  onRow: (row: HeatRow) => void
  onCell: (row: HeatRow, column: HeatColumn) => void
  /** The outlined cells, kept out of the shading scale. */
  diagonal?: (row: HeatRow, column: HeatColumn) => boolean
  tip?: (row: HeatRow, column: HeatColumn, n: number) => string | undefined
  /** A last column of the table's own, after the shaded ones. */
  extra?: { heading: string; cell: (row: HeatRow) => ReactNode }
}

export function HeatTable({ caption, rows, columns, totalHeading, onRow, onCell, diagonal, tip, extra }: HeatTableProps) {
  const rove = useRoving()
  let max = 1
  for (const r of rows) for (const c of columns) if (!diagonal?.(r, c)) max = Math.max(max, r.cells[c.key] ?? 0)
  let stop = true
  const tabStop = () => {
    const t = stop
    stop = false
    return t ? 0 : -1
  }
  return (
    <div className="heat-wrap" ref={rove.ref} onKeyDown={rove.onKeyDown} onFocus={rove.onFocus}>
      <table className="heat-table">
        <caption className="visually-hidden">{caption}</caption>
        <thead>
          <tr>
            <td />
            {totalHeading !== undefined && <th scope="col">{totalHeading}</th>}
            {columns.map((c) => (
              <th scope="col" key={c.key} className={c.key === unsortedType ? 'unsorted-text' : undefined}>
                <span className="heat-col">{c.label}</span>
                {c.mark && <span className="heat-mark">{c.mark}</span>}
              </th>
            ))}
            {extra && <th scope="col">{extra.heading}</th>}
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r.key}>
              <th scope="row">
                <button type="button" data-rove="" tabIndex={tabStop()} className={'heat-row' + (r.key === unsortedType ? ' unsorted' : '')} onClick={() => onRow(r)}>
                  {r.label}
                </button>
              </th>
              {totalHeading !== undefined && <td className="heat-total">{formatNumber(r.total ?? 0)}</td>}
              {columns.map((c) => {
                const n = r.cells[c.key] ?? 0
                const outlined = diagonal?.(r, c) ?? false
                if (n === 0) {
                  return (
                    <td key={c.key} className={outlined ? 'heat-cell diagonal' : 'heat-cell'}>
                      <span className="heat-zero" aria-label="none">
                        ·
                      </span>
                    </td>
                  )
                }
                const s = shade(n, max)
                const text = tip?.(r, c, n)
                return (
                  <td key={c.key} className="heat-cell">
                    <button
                      type="button"
                      data-rove=""
                      tabIndex={-1}
                      className={outlined ? 'heat-button diagonal' : 'heat-button' + (s.dark ? ' dark' : '')}
                      style={outlined ? undefined : ({ '--a': s.a.toFixed(3) } as CSSProperties)}
                      title={text}
                      aria-label={text ?? `${r.label}, ${c.label}: ${countOf(n, 'case')}`}
                      onClick={() => onCell(r, c)}
                    >
                      {formatNumber(n)}
                    </button>
                  </td>
                )
              })}
              {extra && <td className="heat-extra">{extra.cell(r)}</td>}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  )
}

export function ComplaintsOverview({ answer, drill, now = Date.now() }: { answer: CasesAnswer; drill: Drill; now?: number }) {
  const { dark } = useTheme()
  if (answer.selected === 0) {
    return (
      <EmptyState icon={Inbox} heading="No cases match these choices">
        <p>Clear some of the choices above to see more.</p>
      </EmptyState>
    )
  }
  const top = answer.types.slice(0, 8).map((t) => t.name)
  const months = answer.months.map((m) => m.month)
  const restOf = (list: readonly { n: number }[], from: number) => list.slice(from).map((x) => x.n)
  const monthTip = (m: string, n: number, partial: boolean) => `${monthLabel(m, true)}${partial ? ' so far' : ''}: ${countOf(n, 'case')}`
  const small = answer.types.slice(0, 6)
  let smallMax = 1
  for (const t of small) for (const m of answer.months) smallMax = Math.max(smallMax, m.byType?.[t.name] ?? 0)

  return (
    <div className="overview">
      <QaPanel answer={answer} drill={drill} />
      <RisingPanel answer={answer} drill={drill} />

      <Panel wide title={answer.by === 'found' ? 'What was found most' : 'What fails most'} note={failsNote(answer)}>
        <ul className="rank-list fails">
          {answer.types.map((t) => (
            <li key={t.name}>
              <button type="button" className={'rank-row' + (t.name === unsortedType ? ' unsorted' : '')} onClick={() => drill({ type: t.name })}>
                <span className="rank-name">{t.name}</span>
                <Bar n={t.n} max={answer.types[0]?.n ?? 1} />
                <span className="rank-n">{formatNumber(t.n)}</span>
                <span className="rank-share">{share(t.share)}</span>
                <span className="rank-cum" title="This type and every type above it">
                  {share(t.cum)}
                </span>
              </button>
            </li>
          ))}
          <li className="rank-legend" aria-hidden="true">
            <span />
            <span />
            <span className="rank-n">cases</span>
            <span className="rank-share">share</span>
            <span className="rank-cum">running</span>
          </li>
        </ul>
      </Panel>

      <Panel wide title="Month by month" note="By the month the complaint was posted. The small charts share one scale, so their heights compare directly.">
        <MonthChart
          tall
          label="All cases"
          total={answer.counted}
          months={months}
          values={answer.months.map((m) => m.n)}
          max={Math.max(1, ...answer.months.map((m) => m.n))}
          tip={monthTip}
          onPick={(m) => drill({ month: m })}
          now={now}
        />
        <CutLine shown={small.length} total={answer.types.length} what="failure types as small charts" rest={restOf(answer.types, small.length)} how="every case counts in “All cases”" />
        <div className="small-charts">
          {small.map((t) => (
            <MonthChart
              key={t.name}
              label={t.name}
              total={t.n}
              months={months}
              values={answer.months.map((m) => m.byType?.[t.name] ?? 0)}
              max={smallMax}
              tip={monthTip}
              onPick={(m) => drill({ type: t.name, month: m })}
              now={now}
            />
          ))}
        </div>
      </Panel>

      <Panel wide title="Models and their failures" note={`${dark ? 'Brighter' : 'Darker'} means more cases. Each figure opens the cases behind it.`}>
        <HeatTable
          caption="Models and their failures"
          totalHeading="cases"
          rows={answer.models.map((m) => ({ key: m.model, label: m.model, total: m.n, cells: m.byType }))}
          columns={top.map((t) => ({ key: t, label: t }))}
          onRow={(r) => drill({ model: r.key })}
          onCell={(r, c) => drill({ model: r.key, type: c.key })}
        />
        <CutLine shown={top.length} total={answer.types.length} what="failure types as columns" rest={restOf(answer.types, 8)} how="the others count in each model’s total" />
      </Panel>

      {answer.versions.length > 0 && <VersionsPanel answer={answer} drill={drill} />}
      <FindingsPanel answer={answer} drill={drill} />
      <ServicePanel answer={answer} drill={drill} />

      {answer.sold.length > 0 && (
        <Panel
          wide
          title="By the month the fridge was sold"
          note="A month standing out can mean a production batch, but recent months have had less time to fail, and these are counts, not rates: a month that sold more will show more."
        >
          <MonthChart
            tall
            partial={false}
            months={answer.sold.map((s) => s.month)}
            values={answer.sold.map((s) => s.n)}
            max={Math.max(1, ...answer.sold.map((s) => s.n))}
            tip={(m, n) => `Sold in ${monthLabel(m, true)}: ${countOf(n, 'case')}`}
            onPick={(m) => drill({ sold: m })}
          />
        </Panel>
      )}

      <Panel title="Where they come from" note="Service centres with the most cases. One centre far ahead of the rest can be a local installation or reporting habit.">
        <RankList items={answer.centers.slice(0, 10)} onPick={(name) => drill({ csm: name })} />
        <CutLine
          shown={Math.min(10, answer.centers.length)}
          total={answer.centers.length}
          what="service centres"
          rest={restOf(answer.centers, 10)}
          how="choose one under Service centre above to see it"
        />
      </Panel>

      <Panel
        title="Experts"
        note="Cases per expert, by the Expert ID in the form, with the TS who posted them underneath. A sudden jump from one person is often a backlog, not a real rise."
      >
        <RankList
          items={answer.experts.slice(0, 10)}
          label={(name) => 'Expert ' + name}
          second={(name) => expertPosters(answer.expertTS[name])}
          onPick={(name) => drill({ expert: name })}
        />
        <CutLine shown={Math.min(10, answer.experts.length)} total={answer.experts.length} what="experts" rest={restOf(answer.experts, 10)} />
      </Panel>
    </div>
  )
}

function QaPanel({ answer, drill }: { answer: CasesAnswer; drill: Drill }) {
  if (answer.statuses.reduce((s, x) => s + x.n, 0) <= 0) return null
  return (
    <Panel wide title="QA follow-up" note="Where the cases you’re following stand. Set a case’s status on its page.">
      <ol className="qa-steps">
        {answer.statuses.map((s) => (
          <li key={s.key}>
            <button type="button" className={'qa-step status-' + s.key} disabled={s.n === 0} onClick={() => drill({ status: s.key })}>
              <strong>{formatNumber(s.n)}</strong>
              <span>{s.label}</span>
            </button>
          </li>
        ))}
      </ol>
    </Panel>
  )
}

function RisingPanel({ answer, drill }: { answer: CasesAnswer; drill: Drill }) {
  const r = answer.rising
  if (!r || r.windows < 2) return null
  const period = `${dayLabel(isoDateMs(r.from))} – ${dayLabel(isoDateMs(r.to))}`
  if (r.items.length === 0) {
    return (
      <Panel wide title="Rising in the last 30 days">
        <p className="calm-line">
          <strong>Nothing is rising.</strong> No failure type or model has clearly more cases in the last 30 days ({period}) than its usual month over the{' '}
          {countOf(r.windows, 'month')} before.
        </p>
      </Panel>
    )
  }
  return (
    <Panel
      wide
      title="Rising in the last 30 days"
      note={`${period}, against the usual 30 days over the ${countOf(r.windows, 'month')} before. Each opens the recent cases behind it.`}
    >
      {(r.more ?? 0) > 0 && <p className="cut-note">{r.more} more rising less clearly aren’t shown.</p>}
      <ul className="rising-list">
        {r.items.map((i) => (
          <li key={i.kind + ':' + i.name}>
            <button
              type="button"
              className="rising-item"
              onClick={() => drill({ [i.kind === 'model' ? 'model' : 'type']: i.name, from: r.from, to: r.to })}
            >
              <TrendingUp aria-hidden size={16} className="rising-icon" />
              <span className="rising-name">
                <strong>{i.name}</strong>
                <span>{i.kind === 'model' ? 'model' : 'failure type'}</span>
              </span>
              <span className="rising-bars" aria-hidden="true">
                {seriesHeights(i.series).map((h, k) => (
                  <span key={k} className={k === i.series.length - 1 ? 'now' : undefined} style={{ height: `${h}%` }} />
                ))}
              </span>
              <span className="rising-n">
                <strong>{formatNumber(i.recent)}</strong>
                <span>{usualText(i.usual)}</span>
              </span>
            </button>
          </li>
        ))}
      </ul>
    </Panel>
  )
}

function VersionsPanel({ answer, drill }: { answer: CasesAnswer; drill: Drill }) {
  const max = Math.max(1, ...answer.versions.map((v) => v.n))
  return (
    <Panel
      wide
      title="Model versions"
      note="Models made in more than one version, from the four barcode digits after the model. The share is of that model’s cases; counts, not rates, so a version that sold more will show more."
    >
      <div className="versions">
        <ul className="rank-list version-list">
          {answer.versions.map((v, i) => {
            const repeat = i > 0 && answer.versions[i - 1]!.model === v.model
            return (
              <li key={v.model + ' ' + v.version}>
                <button type="button" className="rank-row version-row" onClick={() => drill({ model: v.model, ver: v.version })}>
                  <span className="rank-name">
                    <span>
                      <span className={repeat ? 'version-model faint' : 'version-model'}>{v.model}</span> version {v.version}
                    </span>
                  </span>
                  <Bar n={v.n} max={max} />
                  <span className="rank-n">{formatNumber(v.n)}</span>
                  <span className="rank-share" title={`Share of ${v.model}’s cases with a readable barcode`}>
                    {share(v.ofModel)}
                  </span>
                  <span className={'version-top' + (v.top === unsortedType ? ' unsorted-text' : '')} title={'Most common: ' + v.top}>
                    {v.top}
                  </span>
                </button>
              </li>
            )
          })}
        </ul>
        {answer.letters.length > 1 && (
          <div className="letters">
            <h3>Letter code</h3>
            <RankList items={answer.letters.slice(0, 8)} onPick={(name) => drill({ letters: name })} />
            <CutLine shown={Math.min(8, answer.letters.length)} total={answer.letters.length} what="letter codes" rest={answer.letters.slice(8).map((l) => l.n)} />
          </div>
        )}
      </div>
      {answer.versionsMore > 0 && (
        <p className="cut-note">
          {countOf(answer.versionsMore, 'more version')} with fewer cases aren’t listed; choose a model above to see all of its versions.
        </p>
      )}
    </Panel>
  )
}

function FindingsPanel({ answer, drill }: { answer: CasesAnswer; drill: Drill }) {
  const rows = answer.reported
    .slice(0, 8)
    .filter((r) => answer.findings[r.name])
    .map((r) => ({ key: r.name, label: r.name, total: r.n, cells: answer.findings[r.name]! }))
  const { columns, distinct } = findingColumns(rows.map((r) => r.cells))
  return (
    <Panel
      wide
      title="Reported problem, and what was found"
      note="Rows are what the customer reported; columns are what the expert’s details say was found. Outlined cells are where the details only repeat the problem; the filled ones off that line show what lies behind a symptom."
    >
      <HeatTable
        caption="Reported problem, and what was found"
        totalHeading="cases"
        rows={rows}
        columns={columns.map((c) => ({ key: c, label: c }))}
        diagonal={(r, c) => r.key === c.key}
        tip={(r, c, n) => (r.key === c.key ? `${r.label}: the details repeat the problem in ${countOf(n, 'case')}` : undefined)}
        onRow={(r) => drill({ reported: r.key })}
        onCell={(r, c) => drill({ reported: r.key, finding: c.key })}
      />
      <CutLine
        shown={Math.min(8, answer.reported.length)}
        total={answer.reported.length}
        what="reported problems as rows"
        rest={answer.reported.slice(8).map((r) => r.n)}
      />
      <CutLine shown={columns.length} total={distinct} what="findings as columns" how="the others count in each row’s total" />
    </Panel>
  )
}

function ServicePanel({ answer, drill }: { answer: CasesAnswer; drill: Drill }) {
  const rows = answer.service.slice(0, 10)
  const missing = noSaleDate(answer)
  const byType = new Map(rows.map((s) => [s.type, s]))
  return (
    <Panel
      wide
      title="How long the fridge had been in use"
      note={
        'From the sales date to the complaint. Failures in the first weeks usually point at production, transport or installation; later ones at wear or design.' +
        (missing > 0 ? ` ${countOf(missing, 'case')} had no readable sales date.` : '')
      }
    >
      <HeatTable
        caption="How long the fridge had been in use"
        rows={rows.map((s) => ({ key: s.type, label: s.type, cells: Object.fromEntries(answer.buckets.map((_, i) => [String(i), s.buckets[i] ?? 0])) }))}
        columns={answer.buckets.map((b, i) => ({ key: String(i), label: b.label, mark: i < 2 ? 'early' : undefined }))}
        tip={(r, c, n) => `${r.label}, ${answer.buckets[Number(c.key)]!.label.toLowerCase()}: ${countOf(n, 'case')}`}
        onRow={(r) => drill({ type: r.key })}
        onCell={(r, c) => drill({ type: r.key, bucket: c.key })}
        extra={{
          heading: 'typical',
          cell: (r) => {
            const median = byType.get(r.key)?.median ?? -1
            return <span title="Half the cases of this type came in sooner than this, half later">{median >= 0 ? timeInUse(median) : '—'}</span>
          },
        }}
      />
      <CutLine shown={rows.length} total={answer.service.length} what="failure types" />
    </Panel>
  )
}
