import type { KeyboardEvent } from 'react'
import { useNavigate } from 'react-router'
import type { PostColumn, PostReport } from '../../api/types'
import { pathTo, queryString } from '../../api/client'
import { CodeChip, MediaBlock, MessageText, PersonName } from '../../components'
import { countOf, formatDate, formatNumber, formatShortDate, formatTime, personColour } from '../../lib/format'
import { fieldsByKey, firstText, isShort, mediaMessages, mediaWords, reportText, shownFields, textMessages } from './rules'

export function reportAddress(r: PostReport): string {
  return pathTo('/chats', r.chat) + queryString({ m: r.id })
}

const colourOf = (r: PostReport) => personColour(r.me ? -1 : r.who.color)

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

/** The reports as a table: a column per recurring label. */
export function ReportTable({ reports, columns }: { reports: readonly PostReport[]; columns: readonly PostColumn[] }) {
  const navigate = useNavigate()
  const open = (r: PostReport) => navigate(reportAddress(r))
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
        <tbody>
          {reports.map((r) => {
            const byKey = fieldsByKey(r)
            const n = mediaMessages(r).length
            return (
              <tr
                key={r.id}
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
                  {r.who.name}
                  <span className="report-under">{r.chatName}</span>
                </td>
                {columns.map((c) => {
                  const v = byKey.get(c.key) ?? ''
                  return (
                    <td key={c.key} className={isShort(v) ? 'short' : undefined}>
                      {v}
                    </td>
                  )
                })}
                <td>{(r.codes ?? []).join(', ')}</td>
                <td>{n > 0 ? formatNumber(n) : ''}</td>
                <td className="report-text">{firstText(r)}</td>
              </tr>
            )
          })}
        </tbody>
      </table>
    </div>
  )
}
