import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { Link, useNavigate, useSearchParams } from 'react-router'
import { useVirtualizer } from '@tanstack/react-virtual'
import { measureFromObserver } from '../../lib/virtual'
import { Images, Loader2, X } from 'lucide-react'
import * as browse from '../../api/browse'
import { getJSON, pathTo, queryString } from '../../api/client'
import * as media from '../../api/media'
import type { ApiMsg, MediaAnswer } from '../../api/types'
import { EmptyState, ErrorBox, FileCard, MediaTile, SkeletonBar, VoicePlayer, lightboxOver, useLightbox } from '../../components'
import { formatNumber, formatShortDate, mediaKind } from '../../lib/format'
import { useFetch, useLatest, useOffsetInPage } from '../../lib/hooks'
import { usePaging } from '../../lib/paging'
import { mediaSlots } from '../../lib/slots'
import { kindName } from '../../lib/words'
import { columnsFor, cursorAfter, missingWords, monthGroups, requestKinds, wallKind, wallRows, wallTabs, type WallKind, type WallRow } from './rules'
import './photos.css'

const tileHeight = 170
const gap = 8

export function PhotosPage() {
  const [params] = useSearchParams()
  const navigate = useNavigate()
  const kind = wallKind(params.get('kind'))
  const chats = params.get('chats') ?? ''
  const people = params.get('people') ?? ''
  const chatList = useFetch(browse.chats())
  const withMedia = (chatList.data ?? []).filter((c) => c.media > 0)
  const chatName = chats ? (chatList.data ?? []).find((c) => c.id === chats)?.name : undefined

  const [items, setItems] = useState<ApiMsg[]>([])
  const [counts, setCounts] = useState<MediaAnswer['counts']>()
  const had = useLatest(items)
  const paging = usePaging<MediaAnswer>({
    fetch: ({ load }, signal) => {
      const last = had.current[had.current.length - 1]
      const before = load === 'end' && last ? cursorAfter(last) : undefined
      return getJSON(media.grid({ kinds: requestKinds(kind), chats, people, before }), signal)
    },
    take: ({ load }, page) => {
      setItems((list) => (load === 'end' ? [...list, ...page.items] : page.items))
      setCounts(page.counts)
    },
    more: (page) => ({ end: page.more }),
    errorUntilAnswered: true,
  })
  const { loading, error, load } = paging
  const more = paging.more.end

  // Every change of tab, chat or person starts again from the newest.
  useEffect(() => {
    setItems([])
    document.getElementById('page')?.scrollTo({ top: 0 })
    void load('first')
  }, [kind, chats, people, load])

  const next = useCallback(() => void load('end'), [load])
  const canGrow = !loading && !error && more && items.length > 0

  const change = (key: string, value: string) => {
    const q = new URLSearchParams(params)
    if (value) q.set(key, value)
    else q.delete(key)
    const s = q.toString()
    void navigate('/photos' + (s ? '?' + s : ''))
  }

  const words = counts ? missingWords(counts, chatName) : {}
  return (
    <div className="screen photos-screen">
      <h1 className="screen-title">Photos &amp; files</h1>
      <p className="screen-lede">Everything people sent, newest first. Open one to see who sent it and the message around it.</p>
      <div className="photos-tools">
        <label className="photos-chat">
          <span>Chat</span>
          <select value={chats} onChange={(e) => change('chats', e.target.value)}>
            <option value="">All chats</option>
            {chats && !withMedia.some((c) => c.id === chats) && <option value={chats}>{chatName ?? 'This chat'}</option>}
            {withMedia.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name}
              </option>
            ))}
          </select>
        </label>
        {people && (
          <button type="button" className="button photos-chip" aria-pressed="true" onClick={() => change('people', '')}>
            One person only <X aria-hidden size={14} />
          </button>
        )}
      </div>
      <div className="segmented photos-tabs" role="group" aria-label="Kind">
        {wallTabs.map((t) => (
          <button key={t.kind} type="button" aria-pressed={kind === t.kind} onClick={() => change('kind', t.kind)}>
            {t.label}
            {counts && <span className="photos-count">{formatNumber(counts[t.count])}</span>}
          </button>
        ))}
      </div>
      {(words.missing || words.gone) && (
        <p className="photos-missing">
          {words.missing && (
            <>
              {words.missing}
              <Link to="/settings#old-messages">An iPhone backup usually has them.</Link>
            </>
          )}
          {words.missing && words.gone && ' '}
          {words.gone}
        </p>
      )}
      {error && <ErrorBox error={error} retry={() => void load('first')} />}
      {items.length === 0 ? (
        loading ? (
          <div className="photos-placeholders" aria-busy="true" aria-label="Loading" role="status">
            {Array.from({ length: 12 }, (_, i) => (
              <SkeletonBar key={i} height={tileHeight} radius={10} />
            ))}
          </div>
        ) : error ? null : (
          <EmptyState icon={Images} heading="Nothing here yet">
            <p>Once photos and files are saved they show up here, grouped by month.</p>
          </EmptyState>
        )
      ) : (
        <Wall items={items} kind={kind} more={more} />
      )}
      <GrowMarker active={canGrow} onNear={next} />
      {loading && items.length > 0 && (
        <p className="photos-spinner" role="status">
          <Loader2 className="spin" aria-hidden size={18} /> Loading more…
        </p>
      )}
    </div>
  )
}

/** An invisible line after the wall; coming within 600 px of the view asks for the next page once. */
function GrowMarker({ active, onNear }: { active: boolean; onNear: () => void }) {
  const marker = useRef<HTMLDivElement>(null)
  const near = useRef(onNear)
  near.current = onNear
  useEffect(() => {
    const el = marker.current
    if (!active || !el) return
    let asked = false
    // A new observer after every page reports where the marker now stands, so a
    // short page that leaves it in reach asks for one more.
    const seen = new IntersectionObserver(
      (entries) => {
        if (!asked && entries.some((e) => e.isIntersecting)) {
          asked = true
          near.current()
        }
      },
      { root: document.getElementById('page'), rootMargin: '0px 0px 600px 0px' },
    )
    seen.observe(el)
    return () => seen.disconnect()
  }, [active])
  return <div ref={marker} className="photos-marker" aria-hidden="true" />
}

function Wall({ items, kind, more }: { items: ApiMsg[]; kind: WallKind; more: boolean }) {
  const wall = useRef<HTMLDivElement>(null)
  const [width, setWidth] = useState(1000)
  const margin = useOffsetInPage(wall)
  const lightbox = useLightbox()
  const visual = kind === '' || kind === 'video'
  const columns = visual ? columnsFor(width, 150, gap, 2) : columnsFor(width, 320, 12)
  const groups = useMemo(() => monthGroups(items), [items])
  const rows = useMemo(() => wallRows(groups, columns, more), [groups, columns, more])

  useEffect(() => {
    const el = wall.current
    if (!el) return
    const watch = new ResizeObserver(() => setWidth(el.clientWidth))
    watch.observe(el)
    setWidth(el.clientWidth)
    return () => watch.disconnect()
  }, [])

  // A new key function makes the list lay out every row again.
  const itemKey = useCallback((i: number) => rows[i]!.key, [rows])
  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => document.getElementById('page'),
    estimateSize: (i) => (rows[i]!.type === 'month' ? 56 : visual ? tileHeight + gap : 96),
    overscan: 3,
    scrollMargin: margin,
    getItemKey: itemKey,
    measureElement: measureFromObserver,
    initialRect: { width: 1000, height: 900 },
  })
  // One opener for every tile, so drawn rows are not drawn again when a page comes.
  const loaded = useRef(items)
  loaded.current = items
  const open = useCallback((m: ApiMsg) => lightbox({ ...lightboxOver(m, loaded.current), showChat: true }), [lightbox])

  return (
    <div className="photo-wall" ref={wall} style={{ height: virtual.getTotalSize() }}>
      {virtual.getVirtualItems().map((v) => {
        const row = rows[v.index]!
        return (
          <div key={v.key} className="wall-row" data-index={v.index} ref={virtual.measureElement} style={{ transform: `translateY(${v.start - margin}px)` }}>
            <RowBody row={row} columns={columns} visual={visual} open={open} />
          </div>
        )
      })}
    </div>
  )
}

interface RowBodyProps {
  row: WallRow
  columns: number
  visual: boolean
  open: (m: ApiMsg) => void
}

const RowBody = memo(function RowBody({ row, columns, visual, open }: RowBodyProps) {
  if (row.type === 'month') {
    return (
      <h2 className="wall-month">
        {row.label}{' '}
        <span className="wall-month-count">
          {formatNumber(row.n)}
          {row.plus ? '+' : ''}
        </span>
      </h2>
    )
  }
  return (
    <div className={visual ? 'wall-tiles' : 'wall-cards'} style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }}>
      {row.items.map((m) => (visual ? <GatedTile key={m.id} m={m} open={open} /> : <CardCell key={m.id} m={m} />))}
    </div>
  )
}, sameRowBody)

/** A row is drawn again only when what it shows changed, not because the rows were cut anew after a page came. */
function sameRowBody(a: RowBodyProps, b: RowBodyProps): boolean {
  if (a.columns !== b.columns || a.visual !== b.visual || a.open !== b.open) return false
  const x = a.row
  const y = b.row
  if (x.type === 'month' || y.type === 'month') return x.type === y.type && x.key === y.key && sameMonth(x, y)
  return x.items.length === y.items.length && x.items.every((m, i) => m === y.items[i])
}

function sameMonth(x: WallRow, y: WallRow): boolean {
  return x.type === 'month' && y.type === 'month' && x.label === y.label && x.n === y.n && x.plus === y.plus
}

/**
 * A wall tile whose picture or preview is asked for only once it holds one of
 * the few media slots; the slot goes back when the picture has come (or failed)
 * or the tile scrolls out of the drawn rows.
 */
const GatedTile = memo(function GatedTile({ m, open }: { m: ApiMsg; open: (m: ApiMsg) => void }) {
  const onOpen = useCallback(() => open(m), [open, m])
  const box = useRef<HTMLDivElement>(null)
  const [granted, setGranted] = useState(false)
  useEffect(() => {
    const el = box.current
    let give = () => {}
    let settled = false
    const done = () => {
      settled = true
      give()
      give = () => {}
    }
    const ends = ['load', 'loadeddata', 'suspend', 'error', 'abort']
    ends.forEach((e) => el?.addEventListener(e, done, true))
    give = mediaSlots.take(() => setGranted(true))
    return () => {
      // A picture scrolled away keeps loading (the tile is gone, the element
      // lives on) and gives its slot back when it has come; a video preview is
      // stopped instead, as it may keep its connection open.
      const video = el?.querySelector('video')
      if (video && !settled) {
        video.removeAttribute('src')
        video.load()
      }
      if (video || !el?.querySelector('img') || settled) {
        ends.forEach((e) => el?.removeEventListener(e, done, true))
        done()
      }
    }
  }, [])
  return (
    <div className="wall-tile" ref={box}>
      {granted ? (
        <MediaTile m={m} onOpen={onOpen} eager />
      ) : (
        <button type="button" className="media-tile wall-waiting" onClick={onOpen} aria-label={`${kindName(m.kind)} from ${m.who.name}`} />
      )}
    </div>
  )
})

const CardCell = memo(function CardCell({ m }: { m: ApiMsg }) {
  return (
    <div className="wall-card">
      {mediaKind(m) === 'voice' ? <VoicePlayer m={m} /> : <FileCard m={m} />}
      <Link className="wall-card-link" to={pathTo('/chats', m.chat) + queryString({ m: m.id })}>
        <bdi>{m.who.name}</bdi> in <bdi>{m.chatName ?? 'a chat'}</bdi>, {formatShortDate(m.ts)}
      </Link>
    </div>
  )
})
