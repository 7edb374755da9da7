import { useState } from 'react'
import { Link, useParams } from 'react-router'
import { MessagesSquare } from 'lucide-react'
import { pathTo, queryString } from '../../api/client'
import * as media from '../../api/media'
import { Avatar, ErrorBox, MediaBlock, MessageText, SaveCopyDialog, SkeletonRows } from '../../components'
import { formatDate, formatShortDate, messageTime, personColour } from '../../lib/format'
import { useFetch } from '../../lib/hooks'
import { roleNames } from '../../lib/words'
import { unitClosing, unitLede } from './rules'
import './units.css'

export function UnitPage() {
  const { value = '' } = useParams()
  const { data, error } = useFetch(media.unit(value))
  const [saving, setSaving] = useState(false)
  if (error) {
    return (
      <div className="screen unit-screen">
        <ErrorBox error={error} />
      </div>
    )
  }
  if (!data) {
    return (
      <div className="screen unit-screen">
        <SkeletonRows n={6} />
      </div>
    )
  }
  const msgs = data.messages
  return (
    <div className="screen unit-screen">
      <nav className="unit-crumb" aria-label="Breadcrumb">
        <Link to="/units">Units &amp; SRs</Link> / {data.kind === 'sr' ? 'SR number' : 'Unit'}
      </nav>
      <h1 className="screen-title">{data.value}</h1>
      <p className="screen-lede">{unitLede({ mentions: data.mentions, media: data.media, first: msgs[0]?.ts, last: msgs[msgs.length - 1]?.ts })}</p>
      <div className="unit-actions">
        {data.complaints > 0 && (
          <Link className="button" to={'/complaints' + queryString({ tab: 'cases', q: data.value })}>
            {data.complaints === 1 ? 'Its complaint' : `Its ${data.complaints} complaints`}
          </Link>
        )}
        <button type="button" className="button" onClick={() => setSaving(true)}>
          Save its history
        </button>
      </div>
      <div className="unit-chips">
        {data.people.map((p) => (
          <Link key={p.id} className="chip-link" to={pathTo('/people', p.id)}>
            <Avatar person={{ id: p.id, name: p.name, color: p.color ?? 0 }} size={20} /> {p.name} <span className="unit-line">{p.n}</span>
          </Link>
        ))}
        {data.chats.map((c) => (
          <Link key={c.id} className="chip-link" to={pathTo('/chats', c.id)}>
            <MessagesSquare aria-hidden size={16} /> {c.name}
          </Link>
        ))}
      </div>
      <ol className="unit-timeline">
        {msgs.map((m) => {
          const role = data.roles[m.chat]
          const text = [m.caption ?? '', m.text ?? ''].filter((t) => t !== '').join('\n')
          return (
            <li key={m.id} className="unit-entry" style={personColour(m.who.color)}>
              <div className="unit-line">
                {formatDate(m.ts)}, {messageTime(m)} · <Link to={pathTo('/people', m.who.id)} dir="auto">{m.who.name}</Link> in <bdi>{m.chatName ?? m.chat}</bdi>
                {role && role !== 'other' && role !== 'ignore' && <span className="unit-role"> {roleNames[role] ?? role}</span>}
              </div>
              {m.media && <MediaBlock m={m} all={msgs} showChat />}
              {text !== '' && (
                <div className="unit-text">
                  <MessageText text={text} terms={[data.value]} />
                </div>
              )}
              <Link className="button ghost" to={pathTo('/chats', m.chat) + queryString({ m: m.id })}>
                Read around it ({formatShortDate(m.ts)})
              </Link>
            </li>
          )
        })}
      </ol>
      <p className="unit-line">{unitClosing(msgs.length, data.kind)}</p>
      <SaveCopyDialog open={saving} onClose={() => setSaving(false)} what={data.value} params={{ code: data.value }} />
    </div>
  )
}
