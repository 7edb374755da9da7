import { memo, useEffect, useRef, useState } from 'react'
import { usePageRows } from '../../lib/virtual'
import { Link, useNavigate, useSearchParams } from 'react-router'
import { Barcode, Loader2, X } from 'lucide-react'
import { getJSON, pathTo, queryString } from '../../api/client'
import * as media from '../../api/media'
import type { UnitRow, UnitsAnswer } from '../../api/types'
import { EmptyState, ErrorBox, MessageText, SkeletonRows } from '../../components'
import { personColour, relativeTime } from '../../lib/format'
import { useDebounced, useFetch, useLatest } from '../../lib/hooks'
import { usePaging } from '../../lib/paging'
import { appendUnits, scanLine, unitLine } from './rules'
import './units.css'

const kinds: [string, string][] = [
  ['', 'All'],
  ['barcode', 'Unit barcodes'],
  ['sr', 'SR numbers'],
]

export function UnitsPage() {
  const [params] = useSearchParams()
  const navigate = useNavigate()
  const kind = params.get('kind') === 'barcode' || params.get('kind') === 'sr' ? params.get('kind')! : ''
  const chat = params.get('chat') ?? ''
  const [typed, setTyped] = useState(params.get('q') ?? '')
  const q = useDebounced(typed.trim(), 300)
  const scan = useFetch(media.scanStatus())
  // The first 100 for the question, then 200 a page after those shown; a
  // page that comes for an earlier question is dropped.
  const [list, setList] = useState<{ units: UnitRow[]; total: number }>({ units: [], total: 0 })
  const shown = useLatest(list.units)
  const query = { q, kind, chat }
  const paging = usePaging<UnitsAnswer>({
    fetch: ({ load }, signal) =>
      getJSON(load === 'end' ? media.units({ ...query, limit: 200, offset: shown.current.length }) : media.units({ ...query, limit: 100 }), signal),
    take: ({ load }, page) => setList((had) => ({ units: load === 'end' ? appendUnits(had.units, page.units) : page.units, total: page.total })),
    more: (page) => ({ end: page.more }),
  })
  const { load, loaded, failed, error, pending } = paging
  useEffect(() => void load('first'), [q, kind, chat, load])
  const units = list.units
  const more = paging.more.end
  const setKind = (k: string) => void navigate('/units' + queryString({ q: params.get('q') ?? '', kind: k, chat }))

  return (
    <div className="screen units-screen">
      <h1 className="screen-title">Units &amp; SRs</h1>
      <p className="screen-lede">
        Every unit barcode and complaint (SR) number anyone wrote, with the messages and photos about it. Open one to see its whole story in order.
      </p>
      {scan.data && <p className="units-scan">{scanLine(scan.data)}</p>}
      <div className="units-tools">
        <input
          type="search"
          className="units-find"
          aria-label="Find a unit or SR"
          placeholder="Type part of a barcode or SR"
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
        />
        <div className="segmented" role="group" aria-label="Kind">
          {kinds.map(([k, label]) => (
            <button key={k} type="button" aria-pressed={kind === k} onClick={() => setKind(k)}>
              {label}
            </button>
          ))}
        </div>
        {chat && (
          <button type="button" className="button units-chip" aria-pressed="true" onClick={() => void navigate('/units' + queryString({ kind }))}>
            One chat only <X aria-hidden size={14} />
          </button>
        )}
      </div>
      {error && failed === 'first' ? (
        <ErrorBox error={error} retry={() => void load('first')} />
      ) : !loaded ? (
        <SkeletonRows n={8} />
      ) : units.length === 0 ? (
        <EmptyState icon={Barcode} heading={q !== '' ? 'No unit or SR matches that' : 'No barcodes or SR numbers yet'}>
          <p>Barcodes like 5150201AA0036 and “SR no: …” in messages are picked up by themselves.</p>
        </EmptyState>
      ) : (
        <UnitsList units={units} q={q} loading={pending === 'first'} />
      )}
      {/* A page that didn't come says why; the button stays for another try. */}
      {error && failed === 'end' && <ErrorBox error={error} />}
      {loaded && failed !== 'first' && more && (
        <button type="button" className="button units-more" disabled={pending !== undefined} onClick={() => void load('end')}>
          {pending === 'end' && <Loader2 className="spin" aria-hidden size={16} />}
          Show more ({Math.max(0, list.total - units.length)} not shown yet)
        </button>
      )}
    </div>
  )
}

const unitValue = (u: UnitRow) => u.value

/** The rows, drawn only near the view: a long list stays light. */
function UnitsList({ units, q, loading }: { units: UnitRow[]; q: string; loading: boolean }) {
  const list = useRef<HTMLUListElement>(null)
  const { virtual, margin } = usePageRows(list, units, unitValue, { estimate: 84, overscan: 8 })
  return (
    <ul className={'units-list' + (loading ? ' reloading' : '')} aria-busy={loading} ref={list} style={{ height: virtual.getTotalSize() }}>
      {virtual.getVirtualItems().map((v) => {
        const u = units[v.index]!
        return (
          <li key={v.key} className={'units-item' + (v.index > 0 ? ' ruled' : '')} data-index={v.index} ref={virtual.measureElement} style={{ transform: `translateY(${v.start - margin}px)` }}>
            <UnitItem u={u} q={q} />
          </li>
        )
      })}
    </ul>
  )
}

/** One unit's row; drawn again only when its unit or the search text changes. */
const UnitItem = memo(function UnitItem({ u, q }: { u: UnitRow; q: string }) {
  const [failed, setFailed] = useState(false)
  return (
    <Link className="unit-row" to={pathTo('/units', u.value)}>
      {u.thumb && !failed ? (
        <img className="unit-thumb" src={media.thumbAt(u.thumb, 160)} alt="" loading="lazy" decoding="async" onError={() => setFailed(true)} />
      ) : (
        <span className="unit-thumb unit-icon" aria-hidden="true">
          <Barcode size={22} />
        </span>
      )}
      <span className="unit-main">
        <span className="unit-value">
          <MessageText text={u.value} terms={q ? [q] : []} />
        </span>
        <span className="unit-line">{unitLine(u)}</span>
        {u.latest && (
          <span className="unit-latest">
            <span className="unit-who" style={personColour(u.latest.who.color)}>
              <bdi>{u.latest.who.name}</bdi>:
            </span>{' '}
            <bdi>{u.latest.text || u.latest.caption || ''}</bdi>
          </span>
        )}
      </span>
      <span className="unit-last">{relativeTime(u.last)}</span>
    </Link>
  )
})
