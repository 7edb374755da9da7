import { Fragment, useState } from 'react'
import { Link } from 'react-router'
import { MessageSquare } from 'lucide-react'
import * as cases from '../../api/cases'
import { pathTo, queryString } from '../../api/client'
import type { ApiMsg, ReviewBody } from '../../api/types'
import { useAction } from '../../app/action'
import { useToast } from '../../app/toasts'
import { ErrorBox, PersonName, SkeletonRows } from '../../components'
import { formatDate, formatTime } from '../../lib/format'
import { useFetch } from '../../lib/hooks'
import { casePath } from '../../lib/paths'
import { explanation, lostHeading, moreLine, onName, orphanLabel, orphanWhat, shownPosts, unreadHeading } from './words'
import './unread.css'

function chatAddress(m: ApiMsg): string {
  return pathTo('/chats', m.chat) + queryString({ m: m.id })
}

interface Undoable {
  key: string
  label: string
}

/**
 * The head of the Checks tab: decisions whose complaint can't be found now, and
 * posts that look like complaint forms but weren't read. Nothing leaves either
 * list until the user deals with it here.
 */
export function UnreadPostsPanel({ onChanged, onAddNames }: { onChanged: () => void; onAddNames: () => void }) {
  const { data, error, reload } = useFetch(cases.unread())
  const [last, setLast] = useState<Undoable | null>(null)
  const { run, running } = useAction<string>()
  const busy = running ?? ''
  const toast = useToast()

  const send = async (body: ReviewBody, done: string, after: (ok: boolean) => void = () => {}) => {
    const ok = await run(async () => {
      await cases.review(body)
      toast({ text: done })
      after(true)
      reload()
      onChanged()
    }, body.key)
    if (!ok) after(false)
  }

  const decide = (key: string, label: string, done: string) => send({ key, undo: false }, done, (ok) => ok && setLast({ key, label }))

  if (error) return <ErrorBox error={error} retry={reload} />
  if (!data) return <SkeletonRows n={3} />

  const posts = data.posts
  return (
    <div className="unread">
      {data.orphans.length > 0 && (
        <section className="unread-section" aria-labelledby="lost-head">
          <h2 id="lost-head">{lostHeading(data.orphans.length)}</h2>
          <p className="unread-note">
            Its post was changed or deleted, or it’s read differently since field names or words changed. Nothing was thrown away: find the complaint and make the decision
            again there, then forget this one.
          </p>
          <ul className="lost-list">
            {data.orphans.map((o) => {
              const key = 'orphan:' + o.key
              return (
                <li key={o.key + '/' + o.photo} className="lost-row">
                  <span>
                    <strong>{orphanLabel(o.key)}</strong>: {orphanWhat(o)}
                  </span>
                  <span className="unread-buttons">
                    {o.msg && (
                      <Link className="button ghost small" to={chatAddress(o.msg)}>
                        <MessageSquare aria-hidden size={16} />
                        Show in chat
                      </Link>
                    )}
                    <button type="button" className="button small" disabled={busy === key} onClick={() => send({ key, photo: o.photo || 0 }, 'Forgotten.')}>
                      Forget it
                    </button>
                  </span>
                </li>
              )
            })}
          </ul>
        </section>
      )}
      <section className="unread-section" aria-labelledby="unread-head">
        <h2 id="unread-head">{unreadHeading(posts.length)}</h2>
        {posts.length > 0 && (
          <p className="unread-note">
            These have the form’s field names, or an SR, barcode or long number and several “name: value” lines, but couldn’t be read as a complaint form. They’re kept
            here, never dropped. If one is a complaint written with other field names,{' '}
            <button type="button" className="unread-link" onClick={onAddNames}>
              add those names
            </button>{' '}
            and it’s read at once.
          </p>
        )}
        {last && (
          <p className="unread-undo" role="status">
            {last.label}{' '}
            <button
              type="button"
              className="button small"
              disabled={busy === last.key}
              onClick={() => send({ key: last.key, undo: true }, 'Back in the list to review.', (ok) => ok && setLast(null))}
            >
              Undo
            </button>
          </p>
        )}
        {posts.length > 0 && (
          <ul className="unread-list">
            {posts.slice(0, shownPosts).map((p) => {
              const m = p.msg
              const words = [m.caption ?? '', m.text ?? ''].filter((t) => t !== '').join('\n')
              const chatName = m.chatName ?? m.chat
              return (
                <li key={m.id} className="unread-post">
                  <div className="unread-line">
                    {formatDate(m.ts)}, {formatTime(m.ts)} · <PersonName person={m.who} /> · <bdi>{chatName}</bdi>
                  </div>
                  <pre className="unread-text">{words}</pre>
                  <p className="unread-why">{explanation(p)}</p>
                  {p.on.length > 0 && (
                    <p className="unread-why">
                      {p.part ? 'Read as ' : 'It names '}
                      {p.on.map((c, i) => (
                        <Fragment key={c.key}>
                          {i > 0 && ', '}
                          <Link to={casePath(c.key)}>{onName(c)}</Link>
                        </Fragment>
                      ))}
                      {p.part ? '.' : ', so it’s shown there as a later message. If it’s a new complaint on the same fridge, it needs reading as one.'}
                    </p>
                  )}
                  <div className="unread-buttons">
                    <Link className="button ghost small" to={chatAddress(m)}>
                      <MessageSquare aria-hidden size={16} />
                      Show in chat
                    </Link>
                    <button
                      type="button"
                      className="button small"
                      disabled={busy === 'msg:' + m.id}
                      onClick={() => decide('msg:' + m.id, 'You marked a post of ' + chatName + ' as not a complaint.', 'Marked as not a complaint.')}
                    >
                      Not a complaint
                    </button>
                    <button
                      type="button"
                      className="button small"
                      disabled={busy === 'chat:' + m.chat}
                      onClick={() => decide('chat:' + m.chat, 'You said “' + chatName + '” has no complaints.', 'No post in “' + chatName + '” will be listed here again.')}
                    >
                      This chat has no complaints
                    </button>
                  </div>
                </li>
              )
            })}
          </ul>
        )}
        {moreLine(posts.length) && <p className="unread-note">{moreLine(posts.length)}</p>}
      </section>
    </div>
  )
}
