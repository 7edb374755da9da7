import { useState } from 'react'
import { Link } from 'react-router'
import { EyeOff, X } from 'lucide-react'
import * as browse from '../../api/browse'
import type { ChatInfo } from '../../api/types'
import { useAction } from '../../app/action'
import { useToast } from '../../app/toasts'
import { useKeep } from './ChatMenu'
import { historySentences, isNoteAway, notTrackedLines, noteAwayKey, offersHistoryNow, putNoteAway } from './rules'

/** The panel in place of the transcript for a chat that isn't tracked. */
export function NotTrackedPanel({ chat, onTracked }: { chat: ChatInfo; onTracked: () => void }) {
  const keep = useKeep()
  const [sending, setSending] = useState(false)
  const { body, small } = notTrackedLines(chat)
  return (
    <div className="not-tracked empty-state">
      <EyeOff aria-hidden size={40} strokeWidth={1.5} />
      <h2>This chat isn’t tracked</h2>
      <div className="empty-body">
        <p>{body}</p>
        <p className="small-line">{small}</p>
      </div>
      <button
        type="button"
        className="button primary"
        disabled={sending}
        onClick={async () => {
          setSending(true)
          const ok = await keep(chat, 'full')
          setSending(false)
          if (ok) onTracked()
        }}
      >
        Track this chat
      </button>
    </div>
  )
}

/** What is known about a tracked chat's older history; absent when there is nothing to say. */
export function HistoryNote({ chat, onAsked }: { chat: ChatInfo; onAsked: () => void }) {
  const toast = useToast()
  const asking = useAction()
  const [, putAway] = useState(0)
  const sentences = historySentences(chat)
  const backup = chat.held?.backup ?? 0
  const state = chat.history?.state
  const awayKey = noteAwayKey(chat)
  if ((sentences.length === 0 && backup === 0) || isNoteAway(awayKey)) return null
  const askNow = () =>
    asking.run(async () => {
      await browse.askHistory(chat.id)
      toast({ text: 'Asking your phone now. Keep it online; older messages arrive page by page for the next 20 minutes or so.' })
      onAsked()
    })
  return (
    <div className="history-note" role="note">
      {sentences.length > 0 && <span>{sentences.join(' ')}</span>}
      {offersHistoryNow(chat) && (
        <button
          type="button"
          className="button"
          disabled={asking.busy}
          title="Asks now and keeps asking for about 20 minutes. Your phone shows “Syncing” meanwhile."
          onClick={askNow}
        >
          Get older messages now
        </button>
      )}
      {backup > 0 ? (
        <span>
          {backup === 1 ? '1 older message is' : `${backup} older messages are`} in your iPhone backup:{' '}
          <Link to="/settings#old-messages">bring the backup in again</Link> to add {backup === 1 ? 'it' : 'them'}, with the photos.
        </span>
      ) : (
        state &&
        state !== 'done' && (
          <span>
            Quicker, and with the photos: <Link to="/settings#old-messages">bring in your iPhone backup</Link>.
          </span>
        )
      )}
      <button
        type="button"
        className="icon-button note-away"
        aria-label="Put this note away"
        title="Put this note away; it shows again when there is news of this chat’s older messages"
        onClick={() => {
          putNoteAway(awayKey)
          putAway((n) => n + 1)
        }}
      >
        <X aria-hidden size={16} />
      </button>
    </div>
  )
}
