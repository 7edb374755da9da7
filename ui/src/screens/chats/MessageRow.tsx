import { memo, useLayoutEffect, useRef } from 'react'
import { Copy, CornerDownRight, Forward, GitBranch, Info, Pencil, Trash2 } from 'lucide-react'
import type { ApiMsg } from '../../api/types'
import { Avatar, CodeChip, MediaBlock, MediaIcon, MessageText, PersonName } from '../../components'
import { countOf, formatDate, formatTime, messageTime } from '../../lib/format'
import { kindNames } from '../../lib/words'

export interface RowActions {
  jump: (id: number) => void
  details: (id: number) => void
  thread: (id: number) => void
  copy: (m: ApiMsg) => void
  hover: (id: number | null) => void
  /** Focus entered the row: its controls join the Tab order. */
  activate: (id: number) => void
}

export interface MessageRowProps {
  m: ApiMsg
  /** The album's other loaded members, sorted by time, when m leads one. */
  group?: ApiMsg[]
  first: boolean
  found: boolean
  selected: boolean
  inThread: boolean
  /** The row whose controls Tab reaches; the others are reached with the arrow keys. */
  active: boolean
  terms: readonly string[]
  /** Every loaded photo and video, read when a tile opens the lightbox. */
  all: () => readonly ApiMsg[]
  holdDays?: number
  actions: RowActions
}

/** The text a message shows: its caption and its text, trimmed, joined by a line break. */
export function shownText(m: Pick<ApiMsg, 'caption' | 'text'>): string {
  return [m.caption?.trim(), m.text?.trim()].filter((s): s is string => !!s).join('\n')
}

function quoteTitle(q: NonNullable<ApiMsg['quote']>): string {
  if (q.guess) return 'Go to the message this most likely replies to (matched by the quote in an export; another message reads the same)'
  if (q.id) return 'Go to the message this replies to'
  return 'The message this replies to isn’t in the archive'
}

/** One message of the transcript. */
const focusable = 'a[href], button, input, select, textarea, video, audio, [tabindex]:not(article)'

export const MessageRow = memo(function MessageRow({ m, group, first, found, selected, inThread, active, terms, all, holdDays, actions }: MessageRowProps) {
  const box = useRef<HTMLElement>(null)
  useLayoutEffect(() => {
    // Written only where it differs: each write restyles the row, and rows are drawn again often while scrolling.
    const want = active ? 0 : -1
    box.current?.querySelectorAll<HTMLElement>(focusable).forEach((el) => {
      if (el.tabIndex !== want) el.tabIndex = want
    })
  })
  const text = shownText(m)
  const q = m.quote
  const hasQuote = !!q && (!!q.text || !!q.who || !!q.id)
  const hasMedia = !!m.media || (group !== undefined && group.length > 0)
  const threaded = m.replyTo != null || (m.replies?.length ?? 0) > 0
  const look =
    'msg' +
    (first ? ' first' : '') +
    (m.me ? ' me' : '') +
    (m.gone ? ' gone' : '') +
    (m.deleted ? ' deleted' : '') +
    (found ? ' found' : '') +
    (selected ? ' selected' : '') +
    (inThread ? ' inthread' : '')
  return (
    <article
      ref={box}
      className={look}
      data-id={m.id}
      tabIndex={-1}
      onFocus={() => actions.activate(m.id)}
      aria-label={`${m.me ? 'You' : m.who.name}, ${messageTime(m)}`}
      onPointerEnter={() => actions.hover(m.id)}
      onPointerLeave={() => actions.hover(null)}
    >
      <div className="msg-gutter">
        {first ? (
          <Avatar person={m.me ? { id: 'me', name: m.who.name } : m.who} size={32} />
        ) : (
          <button type="button" className="msg-hover-time" aria-label="Details" title="Details" onClick={() => actions.details(m.id)}>
            {formatTime(m.ts)}
          </button>
        )}
      </div>
      <div className="msg-body">
        {first && (
          <div className="msg-head">
            <PersonName person={m.me ? { ...m.who, id: 'me' } : m.who} />
            {m.who.phone && m.who.phone !== m.who.name && <span className="msg-phone">{m.who.phone}</span>}
            <button type="button" className="msg-time" title={formatDate(m.ts) + ' · details'} onClick={() => actions.details(m.id)}>
              {messageTime(m)}
            </button>
          </div>
        )}
        {m.forwarded && (
          <div className="msg-forwarded">
            <Forward size={13} aria-hidden /> Forwarded
          </div>
        )}
        {hasQuote && (
          <button type="button" className={'msg-quote' + (q.guess ? ' guess' : '')} disabled={!q.id} title={quoteTitle(q)} onClick={() => q.id && actions.jump(q.id)}>
            <strong dir="auto">{q.who || 'Reply'}</strong>
            <span className="msg-quote-text" dir="auto">
              {q.text ? <MessageText text={q.text} mentions={m.mentions} /> : q.id ? 'Show the message' : 'A message that isn’t in the archive'}
            </span>
            {q.guess && <small>matched by its quote; may be another message</small>}
          </button>
        )}
        {hasMedia && <MediaBlock m={m} album={group && group.length > 0 ? [m, ...group] : undefined} allOf={all} holdDays={holdDays} />}
        {m.gone ? (
          <p className="msg-text gone-text">This message was deleted before the archive saw it.</p>
        ) : (
          text && (
            <p className="msg-text" dir="auto">
              <MessageText text={text} terms={terms} mentions={m.mentions} />
            </p>
          )
        )}
        {!hasMedia && !text && !m.gone && m.kind !== 'text' && (
          <p className="msg-kind">
            <MediaIcon m={m} size={16} /> {kindNames[m.kind] ?? 'Message'}
          </p>
        )}
        {m.codes && m.codes.length > 0 && (
          <div className="msg-codes">
            {m.codes.map((c) => (
              <CodeChip key={c} value={c} />
            ))}
          </div>
        )}
        {m.reactions && m.reactions.length > 0 && (
          <div className="msg-reactions">
            {m.reactions.map((r) => (
              <span key={r.emoji} className="reaction" title={(r.who ?? []).join(', ')}>
                {r.emoji}
                {r.n > 1 && <span className="reaction-n">{r.n}</span>}
              </span>
            ))}
          </div>
        )}
        {/* Kept only when the archive saw the message before it was deleted. */}
        {m.deleted && !m.gone ? (
          <p className="msg-note">
            <Trash2 size={13} aria-hidden /> Deleted for everyone on {formatDate(m.deleted)} at {formatTime(m.deleted)}. The archive kept it.
          </p>
        ) : null}
        {m.edits ? (
          <p className="msg-note">
            <Pencil size={13} aria-hidden /> Edited{m.edits > 1 ? ` ${m.edits} times` : ''}.{' '}
            <button type="button" className="link-button" onClick={() => actions.details(m.id)}>
              See earlier versions
            </button>
          </p>
        ) : null}
        {(m.replies?.length ?? 0) > 0 && (
          <button type="button" className="link-button msg-replies" onClick={() => actions.thread(m.id)}>
            <CornerDownRight size={13} aria-hidden /> {countOf(m.replies!.length, 'reply', 'replies')}: follow the thread
          </button>
        )}
      </div>
      <div className="msg-actions">
        {threaded && (
          <button type="button" className="icon-button" aria-label="Follow the reply thread" title="Follow the reply thread" onClick={() => actions.thread(m.id)}>
            <GitBranch size={15} aria-hidden />
          </button>
        )}
        {(m.text || m.caption) && (
          <button type="button" className="icon-button" aria-label="Copy the text" title="Copy the text" onClick={() => actions.copy(m)}>
            <Copy size={15} aria-hidden />
          </button>
        )}
        <button type="button" className="icon-button" aria-label="Details" title="Details" onClick={() => actions.details(m.id)}>
          <Info size={15} aria-hidden />
        </button>
      </div>
    </article>
  )
}, sameRow)

/** Rows are drawn again only when what they show changed. */
function sameRow(a: MessageRowProps, b: MessageRowProps): boolean {
  for (const k of Object.keys(a) as (keyof MessageRowProps)[]) if (a[k] !== b[k]) return false
  return true
}
