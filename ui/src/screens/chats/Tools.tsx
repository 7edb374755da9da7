import { useEffect, useRef, useState, type KeyboardEvent } from 'react'
import { Link, useNavigate } from 'react-router'
import { CalendarDays, ChevronDown, ChevronUp, X } from 'lucide-react'
import * as browse from '../../api/browse'
import { getJSON } from '../../api/client'
import * as mediaApi from '../../api/media'
import type { ApiMsg } from '../../api/types'
import { useAction } from '../../app/action'
import { Dialog } from '../../components/Dialog'
import { useStatus } from '../../app/status'
import { useToast } from '../../app/toasts'
import { isoDay, formatTime } from '../../lib/format'
import { useDebounced, useFocusReturn, useLatest } from '../../lib/hooks'
import { askKey, skipQuestion } from '../../lib/questions'
import { dayStart, findCounter } from './rules'

/** The next match index after Enter (earlier) or Shift+Enter (later), wrapping. */
export function stepMatch(index: number, count: number, earlier: boolean): number {
  if (count === 0) return -1
  return earlier ? (index - 1 + count) % count : (index + 1) % count
}

export interface FindBarProps {
  chat: string
  onTerm: (term: string) => void
  onJump: (id: number) => void
  onClose: () => void
}

/** Find in this chat: the matches oldest first, the newest taken first. */
export function FindInChatBar({ chat, onTerm, onJump, onClose }: FindBarProps) {
  const [text, setText] = useState('')
  const term = useDebounced(text.trim(), 250)
  const [found, setFound] = useState<{ ids: number[]; cut: boolean; index: number }>({ ids: [], cut: false, index: -1 })
  const jump = useLatest(onJump)
  const termTo = useLatest(onTerm)
  const bar = useRef<HTMLDivElement>(null)
  const box = useRef<HTMLInputElement>(null)
  // Closed, the focus goes back to what opened the bar; the box takes it once that is noted.
  useFocusReturn(bar)
  useEffect(() => box.current?.focus(), [])

  useEffect(() => {
    termTo.current(term)
    if (term === '') {
      setFound({ ids: [], cut: false, index: -1 })
      return
    }
    const ctl = new AbortController()
    getJSON(browse.chatFind(chat, term), ctl.signal).then(
      (a) => {
        if (ctl.signal.aborted) return
        const index = a.ids.length - 1
        setFound({ ids: a.ids, cut: !!a.cut, index })
        if (index >= 0) jump.current(a.ids[index]!)
      },
      () => {
        // A failed find keeps the previous matches.
      },
    )
    return () => ctl.abort()
  }, [term, chat, jump, termTo])

  const go = (earlier: boolean) => {
    const index = stepMatch(found.index, found.ids.length, earlier)
    if (index < 0) return
    setFound((f) => ({ ...f, index }))
    jump.current(found.ids[index]!)
  }
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault()
      go(!e.shiftKey)
    } else if (e.key === 'Escape') {
      e.preventDefault()
      e.stopPropagation()
      onClose()
    }
  }
  const count = found.ids.length
  return (
    <div className="find-bar" role="search" ref={bar}>
      <input
        ref={box}
        type="search"
        aria-label="Find in this chat"
        placeholder="Find in this chat"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <span className="find-count" aria-live="polite">
        {term !== '' ? findCounter(count, found.index, found.cut) : ''}
      </span>
      <button type="button" className="icon-button" aria-label="Earlier match" title="Earlier match" disabled={count === 0} onClick={() => go(true)}>
        <ChevronUp size={16} aria-hidden />
      </button>
      <button type="button" className="icon-button" aria-label="Later match" title="Later match" disabled={count === 0} onClick={() => go(false)}>
        <ChevronDown size={16} aria-hidden />
      </button>
      <button type="button" className="icon-button" aria-label="Close find" title="Close find" onClick={onClose}>
        <X size={16} aria-hidden />
      </button>
    </div>
  )
}

export interface DayPickerProps {
  from: number
  to: number
  onAt: (ms: number) => void
  onLatest: () => void
}

/** Where the day picker stands: under its button, its right edge at the button's, inside the window. */
export function pickerPlace(button: { right: number; bottom: number }, window: { width: number }, width = 300): { left: number; top: number } {
  return { left: Math.max(8, Math.min(button.right - width, window.width - width - 8)), top: button.bottom + 4 }
}

/** Go to a day: a date box limited to the chat's days. */
export function GoToDayPicker({ from, to, onAt, onLatest }: DayPickerProps) {
  const [open, setOpen] = useState<{ left: number; top: number } | null>(null)
  const button = useRef<HTMLButtonElement>(null)
  const input = useRef<HTMLInputElement>(null)
  const min = from ? isoDay(from) : undefined
  const max = to ? isoDay(to) : undefined

  useEffect(() => {
    if (!open) return
    try {
      input.current?.showPicker?.()
    } catch {
      // Not offered without a user gesture or in this browser.
    }
  }, [open])

  const goTo = (text: string) => {
    const t = dayStart(text)
    if (t === null) return false
    setOpen(null)
    onAt(t)
    return true
  }
  const inLimits = (text: string) => (!min || text >= min) && (!max || text <= max)

  return (
    <div className="day-picker">
      <button
        type="button"
        ref={button}
        className="button ghost"
        title="Jump to a day"
        aria-haspopup="dialog"
        aria-expanded={open !== null}
        onClick={() => {
          const r = button.current?.getBoundingClientRect()
          if (r) setOpen(pickerPlace(r, { width: window.innerWidth }))
        }}
      >
        <CalendarDays size={16} aria-hidden /> <span className="tool-label">Go to day</span>
      </button>
      {open && (
        <Dialog className="day-picker-pop" labelledBy="day-picker-title" onClose={() => setOpen(null)} dismissOutside style={{ left: open.left, top: open.top }}>
          <h3 id="day-picker-title">Go to a day</h3>
          <form
            onSubmit={(e) => {
              e.preventDefault()
              goTo(input.current?.value ?? '')
            }}
          >
            <label>
              Day
              <input
                ref={input}
                data-autofocus
                type="date"
                min={min}
                max={max}
                onChange={(e) => {
                  const v = e.target.value
                  if (v && Number(v.slice(0, 4)) >= 2000 && inLimits(v)) goTo(v)
                }}
              />
            </label>
            <div className="day-picker-buttons">
              <button type="submit" className="button primary">
                Go
              </button>
              <button
                type="button"
                className="button"
                onClick={() => {
                  setOpen(null)
                  onAt(from || 0)
                }}
              >
                First message
              </button>
              <button
                type="button"
                className="button"
                onClick={() => {
                  setOpen(null)
                  onLatest()
                }}
              >
                Latest
              </button>
            </div>
          </form>
        </Dialog>
      )}
    </div>
  )
}

export function MatchQuestionBar({ media, text, loaded, onJump }: { media: number; text: number; loaded: ReadonlyMap<number, ApiMsg>; onJump: (id: number) => void }) {
  const navigate = useNavigate()
  const toast = useToast()
  const { refresh } = useStatus()
  const sending = useAction()
  const tm = loaded.get(text)
  const mm = loaded.get(media)
  const answer = (accept: boolean) =>
    sending.run(async () => {
      await mediaApi.answerReview({ media, text, accept })
      toast({ text: accept ? 'Linked: that message is about those photos.' : 'Noted: they don’t go together.' })
      refresh()
      void navigate('/check')
    })
  return (
    <section className="question-bar" aria-label="Question from Match photos">
      <p>
        Is <Link to={`?m=${text}&ask=${askKey(media, text)}`} onClick={(e) => { e.preventDefault(); onJump(text) }}>{tm ? `${tm.me ? 'your' : tm.who.name + '’s'} message at ${formatTime(tm.ts)}` : 'the marked message'}</Link> about{' '}
        <Link to={`?m=${media}&ask=${askKey(media, text)}`} onClick={(e) => { e.preventDefault(); onJump(media) }}>{mm ? `what ${mm.me ? 'you' : mm.who.name} sent at ${formatTime(mm.ts)}` : 'the marked photos'}</Link>? Both are
        marked below.
      </p>
      <div className="question-buttons">
        <button type="button" className="button primary" disabled={sending.busy} onClick={() => answer(true)}>
          Yes, they go together
        </button>
        <button type="button" className="button" disabled={sending.busy} onClick={() => answer(false)}>
          No
        </button>
        <button
          type="button"
          className="button ghost"
          disabled={sending.busy}
          onClick={() => {
            skipQuestion(askKey(media, text))
            void navigate('/check')
          }}
        >
          Not sure: back to the questions
        </button>
      </div>
    </section>
  )
}
