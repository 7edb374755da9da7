import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react'
import { Link } from 'react-router'
import { ChevronLeft, ChevronRight, Download, MessageSquare, X } from 'lucide-react'
import { pathTo, queryString } from '../api/client'
import { downloadAt } from '../api/media'
import type { ApiMsg } from '../api/types'
import { downloadName, formatDayLong, formatTime } from '../lib/format'
import { kindName, mediaStatusText } from '../lib/words'
import { Dialog } from './Dialog'
import { MediaIcon } from './MediaIcon'

export interface LightboxOpen {
  items: ApiMsg[]
  index: number
  showChat?: boolean
}

const LightboxContext = createContext<(o: LightboxOpen) => void>(() => {})

/** Opens the full-window viewer over a list of photos and videos. */
export function useLightbox() {
  return useContext(LightboxContext)
}

export function LightboxProvider({ children }: { children: ReactNode }) {
  const [open, setOpen] = useState<LightboxOpen | null>(null)
  const value = useCallback((o: LightboxOpen) => setOpen(o), [])
  return (
    <LightboxContext.Provider value={value}>
      {children}
      {open && open.items.length > 0 && <Lightbox {...open} onClose={() => setOpen(null)} />}
    </LightboxContext.Provider>
  )
}

export function saveAddress(m: ApiMsg): string | undefined {
  if (!m.media?.url) return undefined
  return downloadAt(m.media.url, downloadName(m))
}

export function Lightbox({ items, index, showChat, onClose }: LightboxOpen & { onClose: () => void }) {
  const [at, setAt] = useState(Math.min(Math.max(0, index), items.length - 1))
  const m = items[at]!
  const n = items.length

  const step = useCallback((d: number) => setAt((i) => Math.min(n - 1, Math.max(0, i + d))), [n])
  const label = useMemo(() => `${kindName(m.kind)} from ${m.who.name}`, [m])
  const words = [m.caption, m.text].filter((t): t is string => !!t)
  const save = saveAddress(m)
  const isVideo = m.kind === 'video' || m.kind === 'gif' || (m.media?.mime ?? '').startsWith('video/')

  return (
    <Dialog
      className="lightbox"
      label={label}
      onClose={onClose}
      onKeyDown={(e) => {
        if (e.key === 'ArrowRight') step(1)
        else if (e.key === 'ArrowLeft') step(-1)
      }}
    >
      <div className="lightbox-head">
        <div className="lightbox-who">
          <strong>{m.who.name}</strong>
          <span>
            {formatDayLong(m.ts)}, {formatTime(m.ts)}
          </span>
          {showChat && m.chatName && <span>{m.chatName}</span>}
          {n > 1 && (
            <span>
              {at + 1} of {n}
            </span>
          )}
        </div>
        <div className="lightbox-tools">
          <Link className="button ghost" to={pathTo('/chats', m.chat) + queryString({ m: m.id })} onClick={onClose}>
            <MessageSquare aria-hidden size={18} />
            Show in chat
          </Link>
          {save && (
            <a className="button ghost" href={save}>
              <Download aria-hidden size={18} />
              Save
            </a>
          )}
          <button type="button" className="button ghost" onClick={onClose} data-autofocus>
            <X aria-hidden size={18} />
            Close
          </button>
        </div>
      </div>
      <div
        className="lightbox-stage"
        onClick={(e) => {
          if (e.target === e.currentTarget) onClose()
        }}
      >
        {at > 0 && (
          <button type="button" className="lightbox-step prev" aria-label="Previous" title="Previous" onClick={() => step(-1)}>
            <ChevronLeft aria-hidden size={28} />
          </button>
        )}
        {m.media?.url ? (
          isVideo ? (
            <video key={m.id} src={m.media.url} controls autoPlay />
          ) : (
            <img key={m.id} src={m.media.url} alt={m.caption || label} />
          )
        ) : (
          <div className="lightbox-missing">
            <MediaIcon m={m} size={64} />
            <p>{mediaStatusText(m.media)}</p>
          </div>
        )}
        {at < n - 1 && (
          <button type="button" className="lightbox-step next" aria-label="Next" title="Next" onClick={() => step(1)}>
            <ChevronRight aria-hidden size={28} />
          </button>
        )}
      </div>
      {words.length > 0 && (
        <div className="lightbox-words">
          {words.map((w, i) => (
            <span key={i} dir="auto">
              {i > 0 && <br />}
              {w}
            </span>
          ))}
        </div>
      )}
    </Dialog>
  )
}
