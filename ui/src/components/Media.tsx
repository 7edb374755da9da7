import { useEffect, useRef, useState, type MouseEvent, type ReactNode } from 'react'
import { Pause, Play } from 'lucide-react'
import { thumbAt, videoStill } from '../api/media'
import type { ApiMsg } from '../api/types'
import { formatBytes, formatDuration, mediaKind } from '../lib/format'
import { kindName, mediaStatusShort, mediaStatusText } from '../lib/words'
import { saveAddress, useLightbox } from './Lightbox'
import { MediaIcon } from './MediaIcon'

/** A record's thumbnail at the given size; nothing when the server made none (HEIC, a file it can't read). */
export function thumbAddress(m: Pick<ApiMsg, 'media'>, size = 640): string | undefined {
  const thumb = m.media?.thumb
  if (!thumb) return undefined
  return thumb.includes('?') ? thumb : thumbAt(thumb, size)
}

/** The kind's own tile, for media without a picture to show. */
export function KindTile({ m }: { m: Pick<ApiMsg, 'kind' | 'media'> }) {
  return (
    <span className="tile-kind">
      <MediaIcon m={m} size={26} />
      <span>{kindName(m.kind)}</span>
    </span>
  )
}

/** How to see a saved picture that can't be previewed here. */
export const noPreviewHelp = 'It can’t be previewed here. Open it and choose Save, then open the saved file with a photo viewer.'

/**
 * A saved picture with no preview (a kind of file the pages can't draw, or
 * one that doesn't read as a picture): says so, and how to see it, where a
 * picture still on its way shows only its kind.
 */
export function NoPreviewTile({ m }: { m: Pick<ApiMsg, 'kind' | 'media'> }) {
  return (
    <span className="tile-kind no-preview" title={noPreviewHelp}>
      <MediaIcon m={m} size={26} />
      <span>{kindName(m.kind)}</span>
      <span className="tile-note">No preview · open it to save the file</span>
    </span>
  )
}

/**
 * A thumbnail that gives way, when there is none or it fails to load, to the
 * no-preview tile for a saved file and to the kind's tile otherwise, so a
 * photo the server couldn't shrink never shows as a broken image.
 */
export function Thumb({ m, size = 640, className, eager = false, fallback }: { m: Pick<ApiMsg, 'kind' | 'media'>; size?: number; className?: string; eager?: boolean; fallback?: ReactNode }) {
  const src = thumbAddress(m, size)
  const [failed, setFailed] = useState<string | null>(null)
  if (!src || failed === src) {
    if (fallback !== undefined) return <>{fallback}</>
    return m.media?.url ? <NoPreviewTile m={m} /> : <KindTile m={m} />
  }
  return <img className={className} src={src} alt="" loading={eager ? 'eager' : 'lazy'} decoding="async" onError={() => setFailed(src)} />
}

/** A photo or video tile; the last of a cut-off group shows how many more there are. */
export function MediaTile({ m, onOpen, more = 0, eager = false }: { m: ApiMsg; onOpen?: () => void; more?: number; eager?: boolean }) {
  const kind = mediaKind(m)
  const ratio = m.media?.w && m.media?.h ? `${m.media.w} / ${m.media.h}` : undefined
  const noPreview = kind !== 'video' && !!m.media?.url && !thumbAddress(m)
  const label = `${kindName(m.kind)} from ${m.who.name}` + (more > 0 ? `, and ${more} more` : '') + (noPreview ? `. ${noPreviewHelp}` : '')
  return (
    <button type="button" className="media-tile" style={{ aspectRatio: ratio }} onClick={onOpen} aria-label={label} title={label}>
      {kind === 'video' && m.media?.url ? (
        <>
          <video src={videoStill(m.media.url)} muted preload="metadata" playsInline tabIndex={-1} />
          <span className="tile-play" aria-hidden="true">
            <Play size={20} fill="currentColor" />
          </span>
          {m.media.dur ? <span className="tile-duration">{formatDuration(m.media.dur)}</span> : null}
        </>
      ) : (
        <Thumb m={m} eager={eager} />
      )}
      {more > 0 && <span className="tile-more">+{more}</span>}
    </button>
  )
}

export function FileCard({ m }: { m: ApiMsg }) {
  const name = m.media?.name
  const dot = name ? name.lastIndexOf('.') : -1
  const ext = dot > 0 ? name!.slice(dot + 1, dot + 5) : 'file'
  const size = m.media?.size ? formatBytes(m.media.size) : 'File'
  const save = saveAddress(m)
  const body = (
    <>
      <span className="file-ext" aria-hidden="true">
        {ext}
      </span>
      <span className="file-text">
        <span className="file-name">{name || 'File'}</span>
        <span className="file-size">{size} · click to save</span>
      </span>
    </>
  )
  return save ? (
    <a className="file-card" href={save} download>
      {body}
    </a>
  ) : (
    <span className="file-card">{body}</span>
  )
}

/** The bar heights of a voice message: a fixed picture per message. */
export function voiceBars(id: number, n = 36): number[] {
  return Array.from({ length: n }, (_, i) => 25 + ((Math.sin(id * 13.7 + i * 1.9) + 1) / 2) * 75)
}

export function VoicePlayer({ m }: { m: ApiMsg }) {
  const audio = useRef<HTMLAudioElement | null>(null)
  const [playing, setPlaying] = useState(false)
  const [pos, setPos] = useState(0)
  const [len, setLen] = useState(m.media?.dur ?? 0)
  const bars = voiceBars(m.id)

  useEffect(() => () => audio.current?.pause(), [])

  const ensure = (): HTMLAudioElement | null => {
    if (!m.media?.url) return null
    if (!audio.current) {
      const a = new Audio(m.media.url)
      a.addEventListener('timeupdate', () => setPos(a.currentTime))
      a.addEventListener('loadedmetadata', () => Number.isFinite(a.duration) && setLen(a.duration))
      a.addEventListener('ended', () => {
        setPlaying(false)
        setPos(0)
      })
      a.addEventListener('pause', () => setPlaying(false))
      a.addEventListener('play', () => setPlaying(true))
      audio.current = a
    }
    return audio.current
  }

  const toggle = () => {
    const a = ensure()
    if (!a) return
    if (a.paused) void a.play().catch(() => setPlaying(false))
    else a.pause()
  }

  const seek = (e: MouseEvent<HTMLSpanElement>) => {
    const a = ensure()
    if (!a || !len) return
    const box = e.currentTarget.getBoundingClientRect()
    a.currentTime = Math.max(0, Math.min(1, (e.clientX - box.left) / box.width)) * len
    setPos(a.currentTime)
  }

  const played = len > 0 ? pos / len : 0
  const shown = playing ? pos : len
  return (
    <span className="voice">
      <button type="button" className="voice-play" onClick={toggle} aria-label={playing ? 'Pause' : 'Play voice message'} title={playing ? 'Pause' : 'Play voice message'}>
        {playing ? <Pause aria-hidden size={18} fill="currentColor" /> : <Play aria-hidden size={18} fill="currentColor" />}
      </button>
      <span className="voice-bars" onClick={seek} aria-hidden="true">
        {bars.map((h, i) => (
          <span key={i} className={i / bars.length < played ? 'played' : undefined} style={{ height: `${h}%` }} />
        ))}
      </span>
      <span className="voice-time">{shown > 0 ? formatDuration(shown) || '0:00' : '0:00'}</span>
    </span>
  )
}

export function MissingMediaTile({ m, compact = false, holdDays }: { m: ApiMsg; compact?: boolean; holdDays?: number }) {
  return (
    <span className={'missing-tile' + (compact ? ' compact' : '')} title={mediaStatusText(m.media, holdDays)}>
      <MediaIcon m={m} size={compact ? 16 : 22} />
      <span>{kindName(m.kind)}</span>
      <span className="missing-status">{mediaStatusShort(m.media?.status ?? '')}</span>
    </span>
  )
}

function viewable(m: ApiMsg): boolean {
  const k = mediaKind(m)
  return (k === 'photo' || k === 'video') && !!m.media?.url
}

/** What a block of media shows: one player, card or missing tile, else a grid of up to 4 tiles. */
export function mediaLayout(group: readonly ApiMsg[]): { kind: 'voice' | 'file' | 'missing' | 'grid'; tiles: ApiMsg[]; more: number } {
  const withMedia = group.filter((m) => m.media)
  if (withMedia.length === 1) {
    const m = withMedia[0]!
    const k = mediaKind(m)
    if (k === 'voice') return { kind: 'voice', tiles: [m], more: 0 }
    if (m.kind === 'document' || (k === 'file' && m.media?.url)) return { kind: 'file', tiles: [m], more: 0 }
    if (!m.media?.url) return { kind: 'missing', tiles: [m], more: 0 }
  }
  return { kind: 'grid', tiles: withMedia.slice(0, 4), more: Math.max(0, withMedia.length - 4) }
}

/** The lightbox's list and start for a clicked tile: the view's viewable media, or the one alone. */
export function lightboxOver(clicked: ApiMsg, all: readonly ApiMsg[]): { items: ApiMsg[]; index: number } {
  const items = all.filter(viewable)
  const index = items.findIndex((x) => x.id === clicked.id)
  return index >= 0 ? { items, index } : { items: [clicked], index: 0 }
}

export interface MediaBlockProps {
  m: ApiMsg
  /** The album's other members, when m heads one. */
  album?: readonly ApiMsg[]
  /** All media of the view, for stepping in the lightbox. */
  all?: readonly ApiMsg[]
  /** The same, read when a tile opens (for a view whose list grows while the block stays drawn). */
  allOf?: () => readonly ApiMsg[]
  holdDays?: number
  showChat?: boolean
}

export function MediaBlock({ m, album, all, allOf, holdDays, showChat }: MediaBlockProps) {
  const open = useLightbox()
  const group = album && album.length > 0 ? album : [m]
  const layout = mediaLayout(group)
  if (layout.tiles.length === 0) return null
  const only = layout.tiles[0]!
  if (layout.kind === 'voice') return <VoicePlayer m={only} />
  if (layout.kind === 'file') return <FileCard m={only} />
  if (layout.kind === 'missing') return <MissingMediaTile m={only} holdDays={holdDays} />
  const n = layout.tiles.length
  return (
    <div className={`media-grid n${n}`}>
      {layout.tiles.map((t, i) =>
        t.media?.url ? (
          <MediaTile
            key={t.id}
            m={t}
            more={i === n - 1 ? layout.more : 0}
            onOpen={() => {
              const every = allOf ? allOf() : all
              open({ ...lightboxOver(t, every && every.length > 0 ? every : group), showChat })
            }}
          />
        ) : (
          <MissingMediaTile key={t.id} m={t} compact holdDays={holdDays} />
        ),
      )}
    </div>
  )
}
