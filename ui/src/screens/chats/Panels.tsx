import { useEffect, useRef, type ReactNode } from 'react'
import { Link } from 'react-router'
import { AlertTriangle, X } from 'lucide-react'
import * as browse from '../../api/browse'
import { pathTo } from '../../api/client'
import { thumbAt } from '../../api/media'
import type { ApiMsg, ChatInfo } from '../../api/types'
import { ActivityRibbon, Avatar, CodeChip, FailureText, MediaBlock, MessageText, PersonName, SkeletonRows } from '../../components'
import { countOf, formatDate, formatDayLong, formatNumber, formatTime } from '../../lib/format'
import { useFetch, useFocusReturn, useLatest } from '../../lib/hooks'
import { kindNames, mediaStatusShort, sourceNames } from '../../lib/words'
import { shownText } from './MessageRow'

/** Whether an Escape pressed at target is another control's to take (a dialog, a menu, a box being typed in). */
export function escapeBelongsElsewhere(target: EventTarget | null, panel: Element | null): boolean {
  if (!(target instanceof Element)) return false
  if (panel?.contains(target)) return false
  return !!target.closest('dialog, [role="dialog"], [role="menu"], input, textarea, select')
}

/**
 * A side panel with its title, a close button and a body. It takes the focus
 * when it opens, Escape closes it, and closing gives the focus back to what
 * opened it.
 */
export function Drawer({ title, onClose, children }: { title: string; onClose: () => void; children: ReactNode }) {
  const head = useRef<HTMLHeadingElement>(null)
  const panel = useRef<HTMLElement>(null)
  const close = useLatest(onClose)
  useFocusReturn(panel)
  useEffect(() => head.current?.focus(), [])
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || escapeBelongsElsewhere(e.target, panel.current)) return
      e.preventDefault()
      close.current()
    }
    document.addEventListener('keydown', onKey)
    return () => document.removeEventListener('keydown', onKey)
  }, [close])
  return (
    <aside className="drawer" aria-label={title} ref={panel}>
      <div className="drawer-head">
        <h2 tabIndex={-1} ref={head}>
          {title}
        </h2>
        <button type="button" className="icon-button" aria-label="Close" title="Close" onClick={onClose}>
          <X size={18} aria-hidden />
        </button>
      </div>
      <div className="drawer-body">{children}</div>
    </aside>
  )
}

function timesText(n: number): string {
  if (n === 2) return ' (twice)'
  if (n > 2) return ` (${formatNumber(n)} times)`
  return ''
}

export function MessageDetailsDrawer({ id, terms, onClose, onThread }: { id: number; terms: readonly string[]; onClose: () => void; onThread: (id: number) => void }) {
  const { data, error, loading } = useFetch(browse.message(id))
  let body: ReactNode
  if (error) body = <div className="panel-error"><FailureText error={error} /></div>
  else if (!data || (loading && data.message.id !== id)) body = <SkeletonRows n={3} />
  else {
    const m = data.message
    const text = shownText(m)
    body = (
      <>
        <div className="details-who">
          <Avatar person={m.me ? { id: 'me', name: m.who.name } : m.who} size={36} />
          <div>
            <PersonName person={m.me ? { ...m.who, id: 'me' } : m.who} />
            <div className="faint">{formatTime(m.ts)}</div>
          </div>
        </div>
        {m.media && <MediaBlock m={m} />}
        {text && (
          <p className="details-text" dir="auto">
            <MessageText text={text} terms={terms} mentions={m.mentions} />
          </p>
        )}
        {m.codes && m.codes.length > 0 && (
          <div className="msg-codes">
            {m.codes.map((c) => (
              <CodeChip key={c} value={c} />
            ))}
          </div>
        )}
        <dl className="facts">
          <dt>When</dt>
          <dd>
            {formatDayLong(m.ts)}, {formatTime(m.ts)}
            {m.approx === 'min' && <div className="faint">Chat exports only give the minute, so the exact second isn’t known.</div>}
          </dd>
          <dt>Chat</dt>
          <dd>
            <Link to={pathTo('/chats', m.chat) + '?m=' + m.id}>{m.chatName || m.chat}</Link>
          </dd>
          {m.who.phone && (
            <>
              <dt>Phone</dt>
              <dd>{m.who.phone}</dd>
            </>
          )}
        </dl>
        {(m.replyTo != null || (m.replies?.length ?? 0) > 0) && (
          <button type="button" className="button" onClick={() => onThread(m.id)}>
            Follow the reply thread
          </button>
        )}
        <h3>Where the archive got it</h3>
        <ul className="plain-list">
          {data.origins.map((o, i) => (
            <li key={i}>
              {sourceNames[o.source] ?? o.source}
              {timesText(o.n)}
              {o.at ? ` · saved ${formatDate(o.at)}, ${formatTime(o.at)}` : ''}
              {o.text !== undefined && <div className="faint">This one said: “{o.text}”</div>}
            </li>
          ))}
        </ul>
        {data.versions.length > 0 && (
          <>
            <h3>Every version</h3>
            <ul className="plain-list">
              {data.versions.map((v) => (
                <li key={v.n}>
                  <div className="faint">{v.n === 0 ? 'As first sent' : `Edit ${v.n}, ${formatDate(v.at)} at ${formatTime(v.at)}`}</div>
                  {v.text || '(no text)'}
                </li>
              ))}
            </ul>
          </>
        )}
        {data.conflicts.length > 0 && (
          <>
            <h3>Worth knowing</h3>
            <ul className="plain-list">
              {data.conflicts.map((c) => (
                <li key={c}>
                  <AlertTriangle size={14} aria-hidden /> {c}
                </li>
              ))}
            </ul>
          </>
        )}
      </>
    )
  }
  return (
    <Drawer title="About this message" onClose={onClose}>
      {body}
    </Drawer>
  )
}

/** The thread's messages in tree order: each under the one it replies to, depth first from the root. */
export function threadTree(root: number, messages: readonly ApiMsg[]): { m: ApiMsg; depth: number }[] {
  const byId = new Map(messages.map((m) => [m.id, m]))
  const children = new Map<number, ApiMsg[]>()
  for (const m of messages) {
    if (m.id === root || m.replyTo == null || !byId.has(m.replyTo)) continue
    const list = children.get(m.replyTo) ?? []
    list.push(m)
    children.set(m.replyTo, list)
  }
  const out: { m: ApiMsg; depth: number }[] = []
  const seen = new Set<number>()
  const walk = (m: ApiMsg, depth: number) => {
    if (seen.has(m.id)) return
    seen.add(m.id)
    out.push({ m, depth: Math.min(depth, 8) })
    for (const c of children.get(m.id) ?? []) walk(c, depth + 1)
  }
  const top = byId.get(root)
  if (top) walk(top, 0)
  return out
}

export function ReplyThreadDrawer({ id, terms, onClose, onJump }: { id: number; terms: readonly string[]; onClose: () => void; onJump: (id: number) => void }) {
  const { data, error } = useFetch(browse.thread(id))
  let body: ReactNode
  if (error) body = <div className="panel-error"><FailureText error={error} /></div>
  else if (!data) body = <SkeletonRows n={3} />
  else {
    const nodes = threadTree(data.root, data.messages)
    const people = new Set(data.messages.map((m) => m.who.name)).size
    body = (
      <>
        <p className="faint">
          {data.messages.length} messages from {people} {people === 1 ? 'person' : 'people'}, as they answered each other. Click one to see it in the chat.
        </p>
        <ol className="thread-tree">
          {nodes.map(({ m, depth }) => {
            const text = shownText(m)
            return (
              <li key={m.id} style={{ paddingLeft: depth * 14 }}>
                <button type="button" className={'thread-node' + (m.id === id ? ' focus' : '')} onClick={() => onJump(m.id)}>
                  <span className="thread-who">
                    <PersonName person={m.who} link={false} /> <span className="faint">{formatDate(m.ts)} {formatTime(m.ts)}</span>
                  </span>
                  {m.media?.thumb ? (
                    <img className="thread-thumb" src={thumbAt(m.media.thumb, 160)} alt="" onError={(e) => (e.currentTarget.hidden = true)} />
                  ) : (
                    m.media &&
                    !text && (
                      <span className="faint">
                        {m.media.name || kindNames[m.kind] || 'File'}
                        {m.media.status !== 'stored' ? ` (${mediaStatusShort(m.media.status) || 'not saved'})` : ''}
                      </span>
                    )
                  )}
                  {text && (
                    <span className="thread-text" dir="auto">
                      <MessageText text={text} terms={terms} mentions={m.mentions} />
                    </span>
                  )}
                </button>
              </li>
            )
          })}
        </ol>
      </>
    )
  }
  return (
    <Drawer title="Reply thread" onClose={onClose}>
      {body}
    </Drawer>
  )
}

const kindWords: [keyof ChatInfo['kinds'], string, string?][] = [
  ['text', 'text message'],
  ['photo', 'photo'],
  ['video', 'video'],
  ['voice', 'voice message'],
  ['file', 'file'],
]

/** The "What’s in it" sentence of a chat. */
export function contentsSentence(kinds: ChatInfo['kinds']): string {
  const parts = kindWords.filter(([k]) => kinds[k] > 0).map(([k, w]) => countOf(kinds[k], w))
  if (kinds.deleted > 0) parts.push(`${kinds.deleted} deleted (kept here)`)
  return parts.length > 0 ? parts.join(', ') + '.' : ''
}

export function ChatInfoDrawer({ chat, onClose, onDay, onSender }: { chat: ChatInfo; onClose: () => void; onDay: (ms: number) => void; onSender: (id: string) => void }) {
  const contents = contentsSentence(chat.kinds)
  return (
    <Drawer title="About this chat" onClose={onClose}>
      <h3>When people wrote</h3>
      <ActivityRibbon days={chat.activity} height={70} onPick={onDay} />
      <p className="faint">Click a day to read it.</p>
      <h3>{chat.group ? 'Who wrote here' : 'In this chat'}</h3>
      <div className="member-list">
        {chat.members.map((p) => (
          <button key={p.id} type="button" className="member" onClick={() => onSender(p.id)}>
            <Avatar person={p} size={22} />
            <span className="member-name">{p.name}</span>
            <span className="faint">{p.n}</span>
          </button>
        ))}
      </div>
      <h3>What’s in it</h3>
      {contents && <p>{contents}</p>}
      <div className="chip-row">
        <Link className="chat-chip" to={'/photos?chats=' + encodeURIComponent(chat.id)}>
          Photos and files
        </Link>
        {chat.codes > 0 && (
          <Link className="chat-chip" to={'/units?chat=' + encodeURIComponent(chat.id)}>
            {countOf(chat.codes, 'unit or SR', 'units and SRs')} mentioned
          </Link>
        )}
      </div>
      <h3>Where it came from</h3>
      <ul className="plain-list">
        {chat.sources.map((s) => (
          <li key={s}>{sourceNames[s] ?? s}</li>
        ))}
      </ul>
      {chat.from > 0 && (
        <p className="faint">
          First message {formatDate(chat.from)}, latest {formatDate(chat.to)}.
        </p>
      )}
    </Drawer>
  )
}
