import { memo, useCallback, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react'
import { Link } from 'react-router'
import { useVirtualizer } from '@tanstack/react-virtual'
import { measureFromObserver } from '../../lib/virtual'
import { MessagesSquare, MoreHorizontal, Pin } from 'lucide-react'
import { pathTo } from '../../api/client'
import type { ChatRow } from '../../api/types'
import { Avatar, EmptyState, ErrorBox, SkeletonRows } from '../../components'
import { countOf, formatNumber, relativeTime } from '../../lib/format'
import { roleNames } from '../../lib/words'
import { chatPreviewParts } from './rules'

export type KeepFilter = 'all' | 'full' | 'latest'

/** The chats that pass the find text (trimmed, any case) and the keep filter. */
export function filterChats(chats: readonly ChatRow[], find: string, keep: KeepFilter): ChatRow[] {
  const needle = find.trim().toLowerCase()
  return chats.filter((c) => (keep === 'all' || c.keep === keep) && (needle === '' || c.name.toLowerCase().includes(needle)))
}

interface RowProps {
  chat: ChatRow
  current: boolean
  /** The row that holds the list's one Tab stop. */
  active: boolean
  onMenu: (chat: ChatRow, x: number, y: number) => void
}

/** Where the list's keys move its Tab stop from row i of n; null for a key it leaves alone. */
export function listKeyMove(key: string, i: number, n: number): number | null {
  if (n === 0) return null
  if (key === 'ArrowDown') return Math.min(n - 1, i + 1)
  if (key === 'ArrowUp') return Math.max(0, i - 1)
  if (key === 'Home') return 0
  if (key === 'End') return n - 1
  return null
}

/**
 * The row that holds a windowed list's one Tab stop: the wanted row while it
 * is drawn, else the first row in view (the first drawn when the view isn't
 * known), so that Tab always finds the list.
 */
export function tabStopOf(wanted: number, drawn: readonly { index: number }[], firstInView: number | undefined): number {
  if (drawn.length === 0 || drawn.some((v) => v.index === wanted)) return wanted
  return drawn.find((v) => v.index === firstInView)?.index ?? drawn[0]!.index
}

/** Who wrote the last message and what it says, each isolated from the other. */
function Preview({ chat }: { chat: ChatRow }) {
  const { sender, body } = chatPreviewParts(chat)
  return (
    <>
      {sender && (
        <>
          <bdi>{sender}</bdi>:{' '}
        </>
      )}
      <bdi>{body}</bdi>
    </>
  )
}

const ChatListRow = memo(function ChatListRow({ chat, current, active, onMenu }: RowProps) {
  const tracked = chat.keep === 'full'
  const role = chat.role && chat.role !== 'other' && chat.role !== 'ignore' ? roleNames[chat.role] : undefined
  const onContext = (e: MouseEvent) => {
    e.preventDefault()
    onMenu(chat, e.clientX + 280, e.clientY)
  }
  return (
    <div className={'chat-row' + (tracked ? '' : ' untracked') + (current ? ' current' : '')} onContextMenu={onContext}>
      <Link className="chat-row-link" to={pathTo('/chats', chat.id)} aria-current={current ? 'page' : undefined} tabIndex={active ? 0 : -1} data-chat={chat.id}>
        {chat.group ? (
          <Avatar person={{ name: chat.name }} group size={40} />
        ) : (
          <Avatar person={{ id: chat.id, name: chat.name, color: chat.last?.who.color ?? 0 }} size={40} />
        )}
        <span className="chat-row-text">
          <span className="chat-row-line">
            {chat.pinned && <Pin className="chat-pin" size={13} aria-label="Pinned" role="img" />}
            <span className="chat-row-name">{chat.name}</span>
            {role && <span className="role-tag">{role}</span>}
            <span className="chat-row-time">{chat.to ? relativeTime(chat.to) : ''}</span>
          </span>
          <span className="chat-row-preview">{tracked ? <Preview chat={chat} /> : 'Not tracked'}</span>
          {chat.export && <span className="chat-row-export">From a chat export</span>}
        </span>
      </Link>
      <button
        type="button"
        className="icon-button chat-row-more"
        aria-label={'More for ' + chat.name}
        aria-haspopup="menu"
        tabIndex={-1}
        onClick={(e) => {
          const r = e.currentTarget.getBoundingClientRect()
          onMenu(chat, r.right, r.bottom)
        }}
      >
        <MoreHorizontal size={16} aria-hidden />
      </button>
    </div>
  )
})

export interface ChatListProps {
  chats: ChatRow[] | undefined
  error: string | undefined
  loading: boolean
  retry: () => void
  openId: string | undefined
  onMenu: (chat: ChatRow, x: number, y: number) => void
}

/** The list of chats with its head (count, find box, keep filter) and a windowed body. */
export function ChatList({ chats, error, loading, retry, openId, onMenu }: ChatListProps) {
  const [find, setFind] = useState('')
  const [keep, setKeep] = useState<KeepFilter>('all')
  const shown = useMemo(() => filterChats(chats ?? [], find, keep), [chats, find, keep])
  const tracked = useMemo(() => (chats ?? []).filter((c) => c.keep === 'full').length, [chats])
  const scroller = useRef<HTMLDivElement>(null)
  // A new key function makes the list lay out every row again.
  const itemKey = useCallback((i: number) => shown[i]!.id, [shown])
  const virtual = useVirtualizer({
    count: shown.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 66,
    overscan: 8,
    getItemKey: itemKey,
    measureElement: measureFromObserver,
  })

  // One Tab stop for the whole list: the open chat's row, else the first, moved
  // by the arrow keys; while that row is scrolled away (and not drawn), the
  // first row in view holds it.
  const [stop, setStop] = useState<string | undefined>(undefined)
  const openIndex = shown.findIndex((c) => c.id === openId)
  const wanted = Math.max(0, stop !== undefined ? shown.findIndex((c) => c.id === stop) : openIndex)
  const stopIndex = tabStopOf(wanted, virtual.getVirtualItems(), virtual.range?.startIndex)
  const focusRow = (id: string, tries = 5) => {
    const link = scroller.current?.querySelector<HTMLElement>(`.chat-row-link[data-chat="${CSS.escape(id)}"]`)
    if (link) link.focus()
    else if (tries > 0) requestAnimationFrame(() => focusRow(id, tries - 1))
  }
  const onRowsKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const link = (e.target as HTMLElement).closest<HTMLElement>('.chat-row-link')
    if (!link) return
    const i = shown.findIndex((c) => c.id === link.dataset.chat)
    if (i < 0) return
    if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
      e.preventDefault()
      const r = link.getBoundingClientRect()
      onMenu(shown[i]!, r.right, r.bottom)
      return
    }
    const j = listKeyMove(e.key, i, shown.length)
    if (j === null) return
    e.preventDefault()
    const id = shown[j]!.id
    setStop(id)
    virtual.scrollToIndex(j, { align: 'auto' })
    requestAnimationFrame(() => focusRow(id))
  }

  const total = chats?.length ?? 0
  const filters: { key: KeepFilter; label: string; n?: number; title?: string }[] = [
    { key: 'all', label: 'All' },
    { key: 'full', label: 'Tracked', n: tracked, title: 'Chats whose messages, photos and older history are saved' },
    { key: 'latest', label: 'Not tracked', n: total - tracked, title: 'Chats listed by name only' },
  ]

  let body
  if (error) body = <ErrorBox error={error} retry={retry} />
  else if (!chats && loading) body = <SkeletonRows n={8} />
  else if (total === 0)
    body = (
      <EmptyState icon={MessagesSquare} heading="No chats yet">
        <p>
          Link WhatsApp or bring in a backup in <Link to="/settings">Settings</Link>.
        </p>
      </EmptyState>
    )
  else
    body = (
      <div className="chat-list-rows" style={{ height: virtual.getTotalSize() }} onKeyDown={onRowsKey}>
        {virtual.getVirtualItems().map((v) => {
          const chat = shown[v.index]!
          return (
            <div key={v.key} data-index={v.index} ref={virtual.measureElement} className="chat-list-slot" style={{ transform: `translateY(${v.start}px)` }}>
              <ChatListRow chat={chat} current={chat.id === openId} active={v.index === stopIndex} onMenu={onMenu} />
            </div>
          )
        })}
      </div>
    )

  return (
    <section className="chat-list" aria-label="Chat list">
      <div className="chat-list-head">
        <h1 className="chat-list-title">
          Chats {chats && <span className="chat-list-count">{formatNumber(total)}</span>}
        </h1>
        <input
          type="search"
          className="chat-find"
          placeholder="Find a chat"
          aria-label="Find a chat"
          value={find}
          onChange={(e) => setFind(e.target.value)}
        />
        {total > 0 && (
          <div className="segmented" role="group" aria-label="Show chats">
            {filters.map((f) => (
              <button key={f.key} type="button" aria-pressed={keep === f.key} title={f.title} onClick={() => setKeep(f.key)}>
                {f.label}
                {f.n !== undefined && <span className="segmented-n">{formatNumber(f.n)}</span>}
              </button>
            ))}
          </div>
        )}
      </div>
      <div className="chat-list-body" ref={scroller} tabIndex={-1}>
        {body}
        {chats && total > 0 && shown.length === 0 && <p className="chat-list-none">No chat is called that{keep !== 'all' ? ' here' : ''}.</p>}
      </div>
      <span className="visually-hidden" aria-live="polite">
        {chats && (find || keep !== 'all') ? countOf(shown.length, 'chat') + ' shown' : ''}
      </span>
    </section>
  )
}
