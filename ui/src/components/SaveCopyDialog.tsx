import { useEffect, useRef, useState } from 'react'
import { X } from 'lucide-react'
import type { QueryValue } from '../api/client'
import { copyExport } from '../api/media'
import { Dialog } from './Dialog'

export type CopyParams = Record<string, QueryValue>

/** The download link: the caller's keys, the boxes' dates (they replace the caller's), the format and the title. */
export function exportAddress(params: CopyParams, from: string, to: string, format: 'html' | 'csv', what: string): string {
  const q: Record<string, QueryValue> = {}
  for (const [k, v] of Object.entries(params)) if (k !== 'from' && k !== 'to') q[k] = v
  q.from = from
  q.to = to
  q.format = format === 'csv' ? 'csv' : ''
  q.title = what
  return copyExport(q)
}

export interface SaveCopyDialogProps {
  open: boolean
  params: CopyParams
  /** Completes "Save a copy of …" and names the file. */
  what: string
  onClose: () => void
  /** Offer the date boxes; a selection that dates don't narrow leaves them out. */
  dates?: boolean
}

/** Offers a readable copy of a set of messages: a zip with a web page, or a CSV. */
export function SaveCopyDialog({ open, params, what, onClose, dates = true }: SaveCopyDialogProps) {
  if (!open) return null
  return <CopyDialog params={params} what={what} onClose={onClose} dates={dates} />
}

function CopyDialog({ params, what, onClose, dates }: Omit<SaveCopyDialogProps, 'open'> & { dates: boolean }) {
  const [format, setFormat] = useState<'html' | 'csv'>('html')
  const [from, setFrom] = useState(typeof params.from === 'string' ? params.from : '')
  const [to, setTo] = useState(typeof params.to === 'string' ? params.to : '')
  const closeLater = useRef<number | undefined>(undefined)

  // The close after Save is pending until it fires or the dialog goes; the
  // caller drawing again (a new onClose) must not cancel it.
  const closeNow = useRef(onClose)
  closeNow.current = onClose
  useEffect(() => () => window.clearTimeout(closeLater.current), [])

  const href = exportAddress(params, dates ? from : '', dates ? to : '', format, what)
  const title = 'Save a copy of ' + what
  return (
    <Dialog className="modal save-copy" labelledBy="save-copy-title" onClose={onClose} dismissOutside>
      <div className="modal-head">
        <h2 id="save-copy-title">{title}</h2>
        <button type="button" className="icon-button" aria-label="Close" title="Close" onClick={onClose}>
          <X size={18} aria-hidden />
        </button>
      </div>
      <fieldset className="choices">
        <legend className="visually-hidden">Format</legend>
        <label className={'choice' + (format === 'html' ? ' on' : '')}>
          <input type="radio" name="copy-format" data-autofocus checked={format === 'html'} onChange={() => setFormat('html')} />
          <span>
            <strong>A page you can open anywhere</strong>
            <small>A .zip with a web page and every saved photo, video and file. Good for sharing or printing.</small>
          </span>
        </label>
        <label className={'choice' + (format === 'csv' ? ' on' : '')}>
          <input type="radio" name="copy-format" checked={format === 'csv'} onChange={() => setFormat('csv')} />
          <span>
            <strong>A spreadsheet</strong>
            <small>One row per message, ready for Excel. Photos aren’t included, only their names.</small>
          </span>
        </label>
      </fieldset>
      {dates && (
        <div className="copy-dates">
          <label>
            From (optional)
            <input type="date" value={from} onChange={(e) => setFrom(e.target.value)} />
          </label>
          <label>
            Until (optional)
            <input type="date" value={to} onChange={(e) => setTo(e.target.value)} />
          </label>
        </div>
      )}
      <div className="modal-buttons">
        <button type="button" className="button" onClick={onClose}>
          Cancel
        </button>
        <a
          className="button primary"
          href={href}
          download
          onClick={() => {
            closeLater.current = window.setTimeout(() => closeNow.current(), 300)
          }}
        >
          Save
        </a>
      </div>
    </Dialog>
  )
}
