import { memo, useCallback, useRef, type KeyboardEvent } from 'react'
import { useNavigate } from 'react-router'
import type { PostColumn, PostReport } from '../../api/types'
import { pathTo, queryString } from '../../api/client'
import { CodeChip, MediaBlock, MessageText, PersonName } from '../../components'
import { countOf, formatDate, formatNumber, formatShortDate, formatTime, personColour } from '../../lib/format'
import { usePageRows } from '../../lib/virtual'
import { fieldsByKey, firstText, isShort, mediaMessages, mediaWords, reportText, shownFields, textMessages } from './rules'

export function reportAddress(r: PostReport): string {
  return pathTo('/chats', r.chat) + queryString({ m: r.id })
}

const colourOf = (r: PostReport) => personColour(r.me ? -1 : r.who.color)
const reportId = (r: PostReport) => r.id

/** One report in the list: its fields, its words, its photos and videos and its codes. */
export function ReportCard({ r, columns, term }: { r: PostReport; columns: readonly PostColumn[]; term: string }) {
  const navigate = useNavigate()
  const media = mediaMessages(r)
  const fields = shownFields(r, columns)
  const text = reportText(r, fields.length > 0)
  const terms = term ? [term] : []
  return (
    <li className="tl-item" style={colourOf(r)}>
      <div className="report-head">
        {formatDate(r.ts)}, {formatTime(r.ts)} · <PersonName person={r.who} /> in <bdi>{r.chatName}</bdi>
        {media.length > 0 && ' · ' + countOf(media.length, 'photo or video', 'photos and videos')}
      </div>
      {fields.length > 0 && (
        <dl className="report-fields">
          {fields.map(([label, value]) => (
            <div key={label}>
              <dt>{label}</dt>
              <dd>
                <MessageText text={value} terms={terms} />
              </dd>
            </div>
          ))}
        </dl>
      )}
      {text !== '' && (
        <div className="report-text" dir="auto">
          <MessageText text={text} terms={terms} mentions={textMessages(r)[0]?.mentions} />
        </div>
      )}
      {media.length > 0 && (
        <ul className="report-files">
          {media.map((m) => (
            <li key={m.id} className="report-file">
              <MediaBlock m={m} all={media} />
              {mediaWords(m) && (
                <span className="report-caption" title={mediaWords(m)}>
                  <bdi>{mediaWords(m)}</bdi>
                </span>
              )}
            </li>
          ))}
        </ul>
      )}
      <div className="report-foot">
        {(r.codes ?? []).map((c) => (
          <CodeChip key={c} value={c} />
        ))}
        <button type="button" className="button ghost small" onClick={() => navigate(reportAddress(r))}>
          Read around it ({formatShortDate(r.ts)})
        </button>
      </div>
    </li>
  )
}

/**
 * The reports as a table: a column per recurring label. Only the rows near
 * the view are drawn (a page holds hundreds of reports), with room kept above
 * and below them for the rest.
 */
export function ReportTable({ reports, columns }: { reports: readonly PostReport[]; columns: readonly PostColumn[] }) {
  const navigate = useNavigate()
  const open = useCallback((r: PostReport) => navigate(reportAddress(r)), [navigate])
  const body = useRef<HTMLTableSectionElement>(null)
  const { virtual, margin } = usePageRows(body, reports, reportId, { estimate: 56, overscan: 10 })
  const items = virtual.getVirtualItems()
  const above = items.length > 0 ? items[0]!.start - margin : 0
  const below = items.length > 0 ? virtual.getTotalSize() - (items[items.length - 1]!.end - margin) : 0
  const span = columns.length + 5
  return (
    <div className="report-table-wrap" role="region" aria-label="Reports as a table" tabIndex={0}>
      <table className="report-table">
        <thead>
          <tr>
            <th scope="col">When</th>
            <th scope="col">Posted by</th>
            {columns.map((c) => (
              <th key={c.key} scope="col">
                {c.label}
              </th>
            ))}
            <th scope="col">Units</th>
            <th scope="col">Photos, videos</th>
            <th scope="col">Text</th>
          </tr>
        </thead>
        <tbody ref={body}>
          {above > 0 && <Room height={above} span={span} />}
          {items.map((v) => (
            <ReportRow key={v.key} index={v.index} measure={virtual.measureElement} r={reports[v.index]!} columns={columns} open={open} />
          ))}
          {below > 0 && <Room height={below} span={span} />}
        </tbody>
      </table>
    </div>
  )
}

/** The height of the rows not drawn. */
function Room({ height, span }: { height: number; span: number }) {
  return (
    <tr className="report-room" aria-hidden="true">
      <td colSpan={span} style={{ height }} />
    </tr>
  )
}

interface RowProps {
  index: number
  measure: (el: Element | null) => void
  r: PostReport
  columns: readonly PostColumn[]
  open: (r: PostReport) => void
}

/** One report's row; drawn again only when its report or the columns change. */
const ReportRow = memo(function ReportRow({ index, measure, r, columns, open }: RowProps) {
  const byKey = fieldsByKey(r)
  const n = mediaMessages(r).length
  return (
    <tr
      ref={measure}
      data-index={index}
      tabIndex={0}
      title="Open in the chat"
      onClick={() => open(r)}
      onKeyDown={(e: KeyboardEvent) => {
        if (e.key === 'Enter') open(r)
      }}
    >
      <td>
        {formatDate(r.ts)}
        <span className="report-under">{formatTime(r.ts)}</span>
      </td>
      <td>
        <bdi>{r.who.name}</bdi>
        <span className="report-under">
          <bdi>{r.chatName}</bdi>
        </span>
      </td>
      {columns.map((c) => {
        const v = byKey.get(c.key) ?? ''
        return (
          <td key={c.key} className={isShort(v) ? 'short' : undefined} dir="auto">
            {v}
          </td>
        )
      })}
      <td>{(r.codes ?? []).join(', ')}</td>
      <td>{n > 0 ? formatNumber(n) : ''}</td>
      <td className="report-text" dir="auto">
        {firstText(r)}
      </td>
    </tr>
  )
})
