import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react'
import { Link, useLocation, useNavigate, useSearchParams } from 'react-router'
import { useVirtualizer } from '@tanstack/react-virtual'
import { measureFromObserver, usePlacer } from '../../lib/virtual'
import { ArrowDown, ArrowLeft, Info, ListFilter, MessagesSquare, MoreHorizontal, Save, Search } from 'lucide-react'
import * as browse from '../../api/browse'
import { getJSON, pathTo } from '../../api/client'
import type { ApiMsg, ChatInfo, ChatMoved } from '../../api/types'
import { useStatus } from '../../app/status'
import { useToast } from '../../app/toasts'
import { Avatar, EmptyState, ErrorBox, SaveCopyDialog, SkeletonRows } from '../../components'
import { countOf, dateRange, formatDayLong } from '../../lib/format'
import { useFetch, useLatest } from '../../lib/hooks'
import { ChatMenu } from './ChatMenu'
import { HistoryNote, NotTrackedPanel } from './ChatNotes'
import { MessageRow, shownText, type RowActions } from './MessageRow'
import { ChatInfoDrawer, MessageDetailsDrawer, ReplyThreadDrawer } from './Panels'
import { activeThread, replyPath } from './rules'
import { FindInChatBar, GoToDayPicker, MatchQuestionBar } from './Tools'
import { useTranscript, type TranscriptList } from './useTranscript'
import { useWindowWidth } from './useWindowWidth'

type Panel = { kind: 'info' } | { kind: 'details'; id: number } | { kind: 'thread'; id: number } | null

function isMoved(a: ChatInfo | ChatMoved | undefined): a is ChatMoved {
  return !!a && 'movedFrom' in a
}

export interface MessageViewProps {
  id: string
  round: number
  onChanged: () => void
  onPanel: (open: boolean) => void
}

/** The open chat: header, tools, notes and the windowed transcript. */
export function MessageView({ id, round, onChanged, onPanel }: MessageViewProps) {
  const navigate = useNavigate()
  const location = useLocation()
  const [params, setParams] = useSearchParams()
  const toast = useToast()
  const { status } = useStatus()
  const phone = useWindowWidth() <= 760
  const info = useFetch(browse.chat(id), round)
  const chat = info.data && !isMoved(info.data) ? info.data : undefined

  const mParam = Number(params.get('m') ?? 0) || 0
  const atParam = params.get('at')
  const q = params.get('q') ?? ''
  const ask = (params.get('ask') ?? '').split(':').map(Number)
  const askPair = ask.length === 2 && ask[0]! > 0 && ask[1]! > 0 ? { media: ask[0]!, text: ask[1]! } : null

  const [who, setWho] = useState('')
  const [onlyMedia, setOnlyMedia] = useState(false)
  const [panel, setPanel] = useState<Panel>(() => (new URLSearchParams(location.search).has('about') ? { kind: 'info' } : null))
  const [menuAt, setMenuAt] = useState<{ x: number; y: number } | null>(null)
  const [hovered, setHovered] = useState<number | null>(null)
  const [copying, setCopying] = useState(false)
  const [findOpen, setFindOpen] = useState(false)
  // On a phone the sender and file filters fold behind a toggle of their own.
  const [filtersOpen, setFiltersOpen] = useState(false)
  const [term, setTerm] = useState('')
  const [activeRow, setActiveRow] = useState(0)

  const scroller = useRef<HTMLDivElement>(null)
  // The windowed list the rows are drawn in, set below once the virtualiser has the rows.
  const list = useRef<TranscriptList | null>(null)

  useEffect(() => onPanel(panel !== null), [panel, onPanel])
  useEffect(() => () => onPanel(false), [onPanel])

  // A chat that was merged into another is read under its new address.
  useEffect(() => {
    if (isMoved(info.data) && info.data.id !== id) void navigate(pathTo('/chats', info.data.id) + location.search, { replace: true })
  }, [info.data, id, navigate, location.search])

  const tracked = chat?.keep === 'full'
  const chatId = chat?.id
  const t = useTranscript({
    page: (at, f, signal) => getJSON(browse.chatMessages({ id, who: f.who, only: f.onlyMedia ? 'media' : '', ...at }), signal),
    open: !!chatId && tracked,
    around: mParam,
    at: atParam !== null && atParam !== '' ? Number(atParam) : undefined,
    filter: { who, onlyMedia },
    lastSaved: status?.lastSaved,
    list,
    say: (text) => toast({ text }),
    goTo: (mid) => {
      const next = new URLSearchParams(params)
      next.set('m', String(mid))
      next.delete('at')
      setParams(next)
    },
  })
  const { transcript: tx, error, loaded, highlight, jump } = t
  const older = t.hasOlder
  const newer = t.hasNewer
  const { messages, entries, byId } = tx
  // The lightbox steps through every loaded photo and video; rows ask for the list when a tile opens.
  const mediaRef = useLatest(tx.media)
  const allMedia = useCallback(() => mediaRef.current, [mediaRef])

  // The row keys are the messages' own, so a size once measured stays with its
  // row when a page comes in above it. The virtualiser lays every row out again
  // whenever it is handed a new key reader: one per list, not per drawing.
  const getItemKey = useCallback((i: number) => entries[i]!.key, [entries])
  const estimateSize = useCallback((i: number) => (entries[i]?.kind === 'day' ? 44 : 76), [entries])
  const virtual = useVirtualizer({
    count: entries.length,
    getScrollElement: () => scroller.current,
    estimateSize,
    overscan: 3,
    paddingStart: 36,
    paddingEnd: 36,
    getItemKey,
    measureElement: measureFromObserver,
  })
  const rowOf = useCallback((key: string) => tx.indexOf(Number(key)), [tx])
  const place = usePlacer(virtual, scroller, entries, rowOf)
  list.current = {
    ...place,
    reveal: (i) => {
      const el = scroller.current
      if (!el) return false
      const start = virtual.measurementsCache[i]?.start ?? 0
      virtual.scrollToOffset(Math.max(0, start - el.clientHeight / 3), { behavior: 'smooth' })
      return true
    },
  }

  // The arrow keys move between messages; Tab then reaches the controls of the one in focus.
  const onKeyDown = (ev: KeyboardEvent<HTMLDivElement>) => {
    if (ev.key !== 'ArrowDown' && ev.key !== 'ArrowUp') return
    const target = ev.target as HTMLElement
    if (target.closest('input, select, textarea, video, audio')) return
    const el = scroller.current
    if (!el) return
    ev.preventDefault()
    const rowId = Number(target.closest<HTMLElement>('.msg')?.dataset.id ?? 0)
    let i = rowId ? (tx.indexOf(rowId) ?? -1) : -1
    const down = ev.key === 'ArrowDown'
    if (i < 0) {
      // From the transcript itself: the first or last row in view.
      const inView = virtual.getVirtualItems().filter((v) => v.end > el.scrollTop && v.start < el.scrollTop + el.clientHeight)
      const pick = down ? inView[0] : inView[inView.length - 1]
      i = pick ? pick.index + (down ? -1 : 1) : -1
    }
    let j = i + (down ? 1 : -1)
    while (j >= 0 && j < entries.length && entries[j]!.kind !== 'msg') j += down ? 1 : -1
    const next = entries[j]
    if (!next || next.kind !== 'msg') return
    virtual.scrollToIndex(j, { align: 'auto' })
    setActiveRow(next.m.id)
    const focusRow = (tries: number) => {
      const row = el.querySelector<HTMLElement>(`.msg[data-id="${next.m.id}"]`)
      if (row) row.focus({ preventScroll: true })
      else if (tries > 0) requestAnimationFrame(() => focusRow(tries - 1))
    }
    requestAnimationFrame(() => focusRow(5))
  }

  const onScroll = () => {
    const el = scroller.current
    if (!el || !t.idle()) return
    if (el.scrollTop < 400 && older) t.loadOlder()
    else if (place.nearEnd(400) && newer) t.loadNewer()
  }

  const copy = useCallback(
    async (m: ApiMsg) => {
      try {
        await navigator.clipboard.writeText([m.caption, m.text].filter(Boolean).join('\n'))
        toast({ text: 'Copied.' })
      } catch {
        toast({ text: 'The text couldn’t be copied.', tone: 'bad' })
      }
    },
    [toast],
  )
  const actionsRef = useLatest({ jump, copy, byId })
  const actions = useMemo<RowActions>(
    () => ({
      jump: (mid) => actionsRef.current.jump(mid),
      details: (mid) => setPanel({ kind: 'details', id: mid }),
      thread: (mid) => setPanel({ kind: 'thread', id: mid }),
      copy: (m) => void actionsRef.current.copy(m),
      activate: (mid) => setActiveRow(mid),
      hover: (mid) => {
        const m = mid === null ? undefined : actionsRef.current.byId.get(mid)
        setHovered(m && (m.replyTo != null || (m.replies?.length ?? 0) > 0) ? m.id : null)
      },
    }),
    [actionsRef],
  )

  const threadId = panel?.kind === 'thread' ? panel.id : hovered
  const thread = useMemo(() => (threadId ? activeThread(threadId, tx.byId) : new Set<number>()), [threadId, tx])
  const terms = useMemo(() => (term ? [term] : q ? q.split(/\s+/).filter(Boolean) : []), [term, q])
  const askedMedia = askPair?.media
  const askedAlbum = useMemo(() => {
    if (!askedMedia) return new Set<number>()
    const m = tx.byId.get(askedMedia)
    return new Set([askedMedia, ...(m?.album ?? [])])
  }, [askedMedia, tx])

  const clearQuery = () => navigate(pathTo('/chats', id), { replace: false })
  const setAt = (ms: number) => navigate(pathTo('/chats', id) + '?at=' + ms)

  if (info.error) return <div className="message-view"><ErrorBox error={info.error} retry={info.reload} /></div>
  if (!chat) return <div className="message-view"><SkeletonRows n={10} /></div>

  const members = chat.members
  const lead = chat.group ? undefined : members.find((p) => p.id !== 'me') ?? members[0]
  const filterOn = who !== '' || onlyMedia
  const offersFilters = members.length > 2
  const showFilters = findOpen || filterOn || (offersFilters && (!phone || filtersOpen))
  const items = virtual.getVirtualItems()
  const sub = !tracked
    ? (chat.group ? 'Group · ' : '') + 'not tracked'
    : (chat.group ? `Group · ${countOf(members.length, 'person', 'people')} wrote here · ` : '') +
      countOf(chat.count, 'message') +
      (chat.count > 0 ? ' · ' + dateRange(chat.from, chat.to) : '') +
      (chat.export ? ' · from a chat export' : '')

  // Reply lines over the rows in the window, from the laid-out offsets of the rows they join.
  const lines: { key: number; d: string; colour: number; active: boolean; cy: number }[] = []
  if (items.length > 0) {
    const top = items[0]!.start
    const bottom = items[items.length - 1]!.end
    for (const r of tx.linesOver(items[0]!.index, items[items.length - 1]!.index)) {
      const a = virtual.measurementsCache[r.from]
      const b = virtual.measurementsCache[r.to]
      if (!a || !b) continue
      const y1 = a.start + 22
      const y2 = b.start + 22
      if (Math.max(y1, y2) < top || Math.min(y1, y2) > bottom) continue
      lines.push({ key: r.id, d: replyPath(y1, y2), colour: r.colour, active: thread.has(r.id), cy: y2 })
    }
  }

  let transcript
  if (!tracked) transcript = <NotTrackedPanel chat={chat} onTracked={onChanged} />
  else if (error) transcript = <ErrorBox error={error} retry={t.retry} />
  else if (!loaded) transcript = <SkeletonRows n={10} />
  else if (messages.length === 0)
    transcript = (
      <EmptyState icon={MessagesSquare} heading={filterOn ? 'Nothing matches here' : 'No messages'}>
        {filterOn && (
          <button
            type="button"
            className="button"
            onClick={() => {
              setWho('')
              setOnlyMedia(false)
            }}
          >
            Show everything
          </button>
        )}
      </EmptyState>
    )
  else
    transcript = (
      <div className="transcript-rows" style={{ height: virtual.getTotalSize() }}>
        {older && <div className="transcript-edge top">Earlier messages</div>}
        {newer && <div className="transcript-edge bottom">Later messages</div>}
        <svg className="reply-lines" width="60" height={virtual.getTotalSize()} aria-hidden="true">
          {lines.map((l) => (
            <g key={l.key} className={'reply-line' + (l.active ? ' active' : '')} style={{ color: l.colour === -1 ? 'var(--ink)' : `var(--p${((l.colour % 12) + 12) % 12})` }}>
              <path d={l.d} fill="none" stroke="currentColor" />
              <circle cx={56} cy={l.cy} r={2.6} fill="currentColor" />
            </g>
          ))}
        </svg>
        {items.map((v) => {
          const e = entries[v.index]!
          return (
            <div key={v.key} data-index={v.index} ref={virtual.measureElement} className="transcript-slot" style={{ transform: `translateY(${v.start}px)` }}>
              {e.kind === 'day' ? (
                <div className="day-sep" role="separator">
                  <span>{formatDayLong(e.ts)}</span>
                </div>
              ) : (
                <MessageRow
                  m={e.m}
                  group={e.group}
                  first={e.first}
                  found={e.m.id === highlight || askedAlbum.has(e.m.id)}
                  selected={(panel?.kind === 'details' && panel.id === e.m.id) || askPair?.text === e.m.id}
                  inThread={thread.has(e.m.id)}
                  active={e.m.id === activeRow}
                  terms={terms}
                  all={allMedia}
                  holdDays={chat.holdDays}
                  actions={actions}
                />
              )}
            </div>
          )
        })}
      </div>
    )

  const saveWhat = chat.name || 'this chat'
  const saveParams = { chats: chat.id, people: who, kinds: onlyMedia ? ['photo', 'video', 'voice', 'file'] : [] }

  return (
    <div className="message-view">
      <header className="chat-head">
        {phone && (
          <Link className="icon-button" to="/chats" aria-label="Back to chats" title="Back to chats">
            <ArrowLeft size={18} aria-hidden />
          </Link>
        )}
        {chat.group ? <Avatar person={{ name: chat.name }} group size={44} /> : <Avatar person={lead ?? { name: chat.name }} size={44} />}
        <div className="chat-head-text">
          {/* On a phone the open chat is the whole page, the list and its heading hidden behind it. */}
          {phone ? <h1 className="chat-head-name">{chat.name}</h1> : <h2 className="chat-head-name">{chat.name}</h2>}
          <div className="chat-head-sub">{sub}</div>
        </div>
        <div className="chat-tools">
          {tracked && (
            <>
              <button type="button" className="button ghost" title="Find in this chat" aria-pressed={findOpen} onClick={() => setFindOpen((o) => !o)}>
                <Search size={16} aria-hidden /> <span className="tool-label">Find</span>
              </button>
              <GoToDayPicker from={chat.from} to={chat.to} onAt={setAt} onLatest={clearQuery} />
              {phone && offersFilters && (
                <button
                  type="button"
                  className="button ghost"
                  title="Show messages from one person, or only photos and files"
                  aria-pressed={filtersOpen || filterOn}
                  onClick={() => setFiltersOpen((o) => !o)}
                >
                  <ListFilter size={16} aria-hidden /> <span className="tool-label">Filters</span>
                </button>
              )}
              {/* On a phone these two are in the menu beside them. */}
              {!phone && (
                <>
                  <button type="button" className="button ghost" title="About this chat" onClick={() => setPanel({ kind: 'info' })}>
                    <Info size={16} aria-hidden /> <span className="tool-label">About</span>
                  </button>
                  <button type="button" className="button ghost" onClick={() => setCopying(true)}>
                    <Save size={16} aria-hidden /> <span className="tool-label">Save a copy</span>
                  </button>
                </>
              )}
            </>
          )}
          <button
            type="button"
            className="icon-button"
            aria-label="More for this chat"
            aria-haspopup="menu"
            onClick={(e) => {
              const r = e.currentTarget.getBoundingClientRect()
              setMenuAt({ x: r.right, y: r.bottom })
            }}
          >
            <MoreHorizontal size={18} aria-hidden />
          </button>
        </div>
      </header>
      {tracked && showFilters && (
        <div className="filter-row">
          {findOpen && (
            <FindInChatBar
              chat={chat.id}
              onTerm={setTerm}
              onJump={jump}
              onClose={() => {
                setFindOpen(false)
                setTerm('')
              }}
            />
          )}
          {members.length > 1 && (
            <label className="sender-filter">
              <span className="visually-hidden">Show messages from</span>
              <select aria-label="Show messages from" value={who} onChange={(e) => setWho(e.target.value)}>
                <option value="">Everyone</option>
                {members.map((p) => (
                  <option key={p.id} value={p.id}>
                    Only {p.name} ({p.n})
                  </option>
                ))}
              </select>
            </label>
          )}
          <button type="button" className="chat-chip" aria-pressed={onlyMedia} onClick={() => setOnlyMedia((o) => !o)}>
            Only photos and files
          </button>
        </div>
      )}
      {tracked && <HistoryNote chat={chat} onAsked={info.reload} />}
      {tracked && askPair && <MatchQuestionBar media={askPair.media} text={askPair.text} loaded={byId} onJump={jump} />}
      <div className="chat-body">
        <div
          className="transcript"
          ref={scroller}
          onScroll={onScroll}
          onKeyDown={onKeyDown}
          tabIndex={0}
          aria-label={'Messages of ' + chat.name + '; the arrow keys move between them'}
          aria-keyshortcuts="ArrowUp ArrowDown"
          role="log"
        >
          {transcript}
        </div>
        {tracked && newer && messages.length > 0 && (
          <button type="button" className="button go-latest" onClick={clearQuery}>
            <ArrowDown size={16} aria-hidden /> Go to the latest
          </button>
        )}
        {panel?.kind === 'info' && (
          <ChatInfoDrawer
            chat={chat}
            onClose={() => setPanel(null)}
            onDay={(ms) => {
              setPanel(null)
              setAt(ms)
            }}
            onSender={(p) => {
              setPanel(null)
              setWho(p)
            }}
          />
        )}
        {panel?.kind === 'details' && (
          <MessageDetailsDrawer id={panel.id} terms={terms} onClose={() => setPanel(null)} onThread={(mid) => setPanel({ kind: 'thread', id: mid })} />
        )}
        {panel?.kind === 'thread' && <ReplyThreadDrawer id={panel.id} terms={terms} onClose={() => setPanel(null)} onJump={jump} />}
      </div>
      {menuAt && (
        <ChatMenu
          chat={chat}
          at={menuAt}
          fromHeader
          onClose={() => setMenuAt(null)}
          onChanged={onChanged}
          onSaveCopy={() => setCopying(true)}
          onAbout={() => setPanel({ kind: 'info' })}
        />
      )}
      <SaveCopyDialog open={copying} params={saveParams} what={saveWhat} onClose={() => setCopying(false)} />
    </div>
  )
}

export { shownText }
export { mergePage, transcriptEntries } from './transcript'
