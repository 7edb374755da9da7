import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react'
import { Link } from 'react-router'
import { Check, CircleCheck, Image as ImageIcon, Link2 } from 'lucide-react'
import * as browse from '../../api/browse'
import { getJSON, pathTo, queryString } from '../../api/client'
import * as mediaApi from '../../api/media'
import type { ApiMsg, ChatMessages, ReviewItem } from '../../api/types'
import { useStatus } from '../../app/status'
import { useAction } from '../../app/action'
import { useToast } from '../../app/toasts'
import { CodeChip, EmptyState, ErrorBox, MediaTile, SkeletonRows, Thumb, thumbAddress, useLightbox } from '../../components'
import { countOf, formatDate, formatTime, mediaKind, personColour } from '../../lib/format'
import { useFetch, useLatest } from '../../lib/hooks'
import { kindName } from '../../lib/words'
import {
  askKey,
  itemKey,
  orderQueue,
  questionPhotos,
  questionStretches,
  questionWhat,
  readSkipped,
  skipQuestion,
  stretchRows,
  textOutside,
  timeBetween,
  unskippedLeft,
} from './rules'
import './match-photos.css'

type View = 'questions' | 'answered'

const failure = (e: unknown) => (e instanceof Error ? e.message : String(e))

/** Where a message opens in its chat, with the question it belongs to. */
function chatAddress(m: Pick<ApiMsg, 'chat' | 'id'>, ask: string): string {
  return pathTo('/chats', m.chat) + queryString({ m: m.id, ask })
}

export function MatchPhotosPage() {
  const [view, setView] = useState<View>('questions')
  const { refresh } = useStatus()
  const toast = useToast()
  const { run: runChange } = useAction()
  const [queue, setQueue] = useState<ReviewItem[]>([])
  const [total, setTotal] = useState(0)
  const [answered, setAnswered] = useState(0)
  const [error, setError] = useState<string>()
  const [loaded, setLoaded] = useState(false)
  const [busy, setBusy] = useState(false)

  const load = useCallback(async () => {
    try {
      const a = await getJSON(mediaApi.review())
      setQueue(orderQueue(a.items, readSkipped()))
      setTotal(a.total)
      setError(undefined)
    } catch (e) {
      setError(failure(e))
    } finally {
      setLoaded(true)
    }
  }, [])
  useEffect(() => void load(), [load])

  const current = queue[0]

  const undo = useCallback(
    async (item: ReviewItem) => {
      if (!(await runChange(() => mediaApi.answerReview({ media: item.media.id, text: item.text.id, undo: true })))) return
      const key = itemKey(item)
      setAnswered((n) => Math.max(0, n - 1))
      setQueue((q) => [item, ...q.filter((i) => itemKey(i) !== key)])
      setTotal((t) => t + 1)
      refresh()
    },
    [refresh, runChange],
  )

  const answer = useCallback(
    async (what: 'yes' | 'no' | 'skip') => {
      if (busy || !current) return
      const item = current
      const key = itemKey(item)
      if (what === 'skip') {
        skipQuestion(key)
        setQueue((q) => [...q.filter((i) => itemKey(i) !== key), item])
        refresh()
        return
      }
      setBusy(true)
      if (!(await runChange(() => mediaApi.answerReview({ media: item.media.id, text: item.text.id, accept: what === 'yes' })))) {
        setBusy(false)
        return
      }
      const rest = queue.filter((i) => itemKey(i) !== key)
      setQueue(rest)
      setAnswered((n) => n + 1)
      setTotal((t) => Math.max(0, t - 1))
      toast({ text: what === 'yes' ? 'Answered yes: linked.' : 'Answered no: kept apart.', action: 'Undo', onAction: () => void undo(item) })
      if (unskippedLeft(rest, readSkipped()) < 4) void load()
      refresh()
      setBusy(false)
    },
    [busy, current, queue, load, refresh, toast, undo, runChange],
  )

  // Y, N and S answer, but not while typing, with a modifier held or over the lightbox.
  const keyed = useRef(answer)
  keyed.current = answer
  useEffect(() => {
    if (view !== 'questions') return
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || e.repeat || e.defaultPrevented) return
      const t = e.target as HTMLElement | null
      if (t && (t.isContentEditable || t.closest('input, textarea, select'))) return
      if (document.querySelector('dialog[open]')) return
      const what = ({ y: 'yes', n: 'no', s: 'skip' } as const)[e.key.toLowerCase() as 'y' | 'n' | 's']
      if (!what) return
      e.preventDefault()
      void keyed.current(what)
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [view])

  return (
    <div className="screen match-screen">
      <h1 className="screen-title">Match photos</h1>
      <div className="segmented match-views" role="group" aria-label="Show">
        <button type="button" aria-pressed={view === 'questions'} onClick={() => setView('questions')}>
          Questions
          {total > 0 && <span className="match-count">{total}</span>}
        </button>
        <button type="button" aria-pressed={view === 'answered'} onClick={() => setView('answered')}>
          Answered
        </button>
      </div>
      {view === 'answered' ? (
        <AnsweredList
          onChange={() => {
            void load()
            refresh()
          }}
        />
      ) : error ? (
        <ErrorBox error={error} retry={() => void load()} />
      ) : !loaded ? (
        <SkeletonRows n={5} />
      ) : !current ? (
        answered > 0 ? (
          <EmptyState icon={CircleCheck} heading="All checked. Thank you.">
            <p>You answered {countOf(answered, 'question')}. Photos and the messages about them are linked accordingly.</p>
          </EmptyState>
        ) : (
          <EmptyState icon={Link2} heading="Nothing to check">
            <p>When the archive isn’t sure which message is about which photos, it asks you here.</p>
            <p>
              <Link className="button" to="/">
                Back to the start
              </Link>
            </p>
          </EmptyState>
        )
      ) : (
        <Question key={itemKey(current)} item={current} total={total} answered={answered} busy={busy} answer={(w) => void answer(w)} />
      )}
    </div>
  )
}

function Question({
  item,
  total,
  answered,
  busy,
  answer,
}: {
  item: ReviewItem
  total: number
  answered: number
  busy: boolean
  answer: (what: 'yes' | 'no' | 'skip') => void
}) {
  const lightbox = useLightbox()
  const [more, setMore] = useState(false)
  const { shown, count } = questionPhotos(item)
  const what = questionWhat(shown, count)
  const them = count === 1 ? 'it' : 'them'
  const wasWere = count === 1 ? 'it was' : 'they were'
  const key = itemKey(item)
  const viewable = shown.filter((m) => m.media?.url)
  const photoIds = new Set([item.media.id, ...shown.map((m) => m.id), ...(item.media.album ?? []), ...(item.album ?? []).map((m) => m.id)])
  const share = answered / Math.max(1, answered + total)
  return (
    <section className="match-question" aria-labelledby="match-heading">
      <div className="match-progress-line">
        <span>
          {countOf(total, 'question')} left{answered > 0 && ` · ${answered} answered`}
        </span>
        <span className="match-keys">
          Keys: <kbd>Y</kbd> yes · <kbd>N</kbd> no · <kbd>S</kbd> skip
        </span>
      </div>
      <div className="match-progress" aria-hidden="true">
        <span style={{ width: `${share * 100}%` }} />
      </div>
      <h2 id="match-heading" className="match-heading">
        Is this message about {what}?
      </h2>
      <div className="match-card">
        <div className="match-tiles">
          {shown.map((m) =>
            m.media?.url ? (
              <MediaTile key={m.id} m={m} onOpen={() => lightbox({ items: viewable, index: Math.max(0, viewable.indexOf(m)) })} />
            ) : (
              <span key={m.id} className="match-tile-missing" title={kindName(m.kind)}>
                <ImageIcon aria-hidden size={20} />
              </span>
            ),
          )}
        </div>
        <p className="match-sent">
          <span style={personColour(item.media.who.color)} className="match-who" dir="auto">
            {item.media.me ? 'You' : item.media.who.name}
          </span>{' '}
          sent {them} on {formatDate(item.media.ts)} at {formatTime(item.media.ts)}
        </p>
        <QuestionStretch item={item} photoIds={photoIds} />
        {item.reasons.length > 0 && (
          <ul className="match-reasons">
            {item.reasons.map((r) => (
              <li key={r}>
                <Check aria-hidden size={16} /> {r}
              </li>
            ))}
          </ul>
        )}
        <Link className="match-open" to={chatAddress(item.media, key)}>
          Open the chat where {wasWere} sent
        </Link>
      </div>
      <details className="match-more" onToggle={(e) => setMore(e.currentTarget.open)}>
        <summary>More of the conversation</summary>
        {more && <ConversationAround item={item} photoIds={photoIds} wasWere={wasWere} />}
      </details>
      <div className="match-answers">
        <button type="button" className="button primary" disabled={busy} onClick={() => answer('yes')}>
          Yes, they go together
        </button>
        <button type="button" className="button" disabled={busy} onClick={() => answer('no')}>
          No
        </button>
        <button type="button" className="button ghost" disabled={busy} onClick={() => answer('skip')}>
          Not sure, skip
        </button>
      </div>
    </section>
  )
}

function around(m: Pick<ApiMsg, 'chat' | 'id'>, limit: number): Promise<ChatMessages> {
  return getJSON(browse.chatMessages({ id: m.chat, around: m.id, limit }))
}

function QuestionStretch({ item, photoIds }: { item: ReviewItem; photoIds: ReadonlySet<number> }) {
  const [stretches, setStretches] = useState<ApiMsg[][]>()
  const [error, setError] = useState<string>()
  // One fetch per question: the photo set is read as it stands when the question comes.
  const photos = useLatest(photoIds)
  const { chat: mediaChat, id: mediaId } = item.media
  const { chat: textChat, id: textId } = item.text
  useEffect(() => {
    let live = true
    ;(async () => {
      const near = await around({ chat: mediaChat, id: mediaId }, 40)
      const textNear = near.messages.some((m) => m.id === textId)
      const byText = textNear ? undefined : await around({ chat: textChat, id: textId }, 6)
      if (live) setStretches(questionStretches(near.messages, photos.current, textId, byText?.messages))
    })().catch((e: unknown) => live && setError(failure(e)))
    return () => {
      live = false
    }
  }, [mediaChat, mediaId, textChat, textId, photos])
  return (
    <section className="match-stretch" aria-label="The messages in question">
      {error ? (
        <ErrorBox error={error} />
      ) : !stretches ? (
        <SkeletonRows n={3} />
      ) : (
        stretches.map((s, i) => (
          <div key={i}>
            {i > 0 && (
              <p className="match-between">
                {timeBetween(stretches[i - 1]![stretches[i - 1]!.length - 1]!.ts, s[0]!.ts)} later
              </p>
            )}
            <StretchRows stretch={s} photoIds={photoIds} textId={item.text.id} />
          </div>
        ))
      )}
    </section>
  )
}

function StretchRows({ stretch, photoIds, textId }: { stretch: ApiMsg[]; photoIds: ReadonlySet<number>; textId: number }) {
  const lightbox = useLightbox()
  return (
    <ol className="match-rows">
      {stretchRows(stretch, photoIds, textId).map((row) => {
        const first = row.messages[0]!
        const media = row.messages.filter((m) => m.media && ['photo', 'video'].includes(mediaKind(m)))
        const saved = media.filter((m) => m.media?.url)
        const unsaved = row.messages.filter((m) => m.media && !m.media.url).length
        return (
          <li key={first.id} className={`match-row mark-${row.mark}`}>
            {row.mark !== 'between' && <span className="match-mark">{row.mark === 'text' ? 'the message' : 'the photos'}</span>}
            {row.head && (
              <span className="match-row-head">
                <span className="match-who" dir="auto" style={personColour(first.who.color)}>
                  {first.me ? 'You' : first.who.name}
                </span>{' '}
                <span className="match-time">{formatTime(first.ts)}</span>
              </span>
            )}
            {saved.length > 0 && (
              <span className="match-thumbs">
                {saved.map((m) => (
                  <button
                    key={m.id}
                    type="button"
                    className={'match-thumb' + (photoIds.has(m.id) ? ' asked' : '')}
                    aria-label="Open the photo"
                    title="Open the photo"
                    onClick={() => lightbox({ items: [m], index: 0 })}
                  >
                    {mediaKind(m) === 'video' ? (
                      <video src={mediaApi.videoStill(m.media!.url!)} muted preload="metadata" playsInline tabIndex={-1} />
                    ) : (
                      <Thumb m={m} size={240} />
                    )}
                  </button>
                ))}
              </span>
            )}
            {unsaved > 0 && <span className="match-unsaved">{countOf(unsaved, 'photo or file', 'photos or files')} not saved</span>}
            {row.messages.map((m) =>
              m.caption || m.text ? (
                <span key={m.id} className="match-line">
                  {m.caption || m.text}
                </span>
              ) : null,
            )}
            {row.mark === 'text' && (row.messages.find((m) => m.id === textId)?.codes ?? []).length > 0 && (
              <span className="match-codes">
                {row.messages
                  .find((m) => m.id === textId)!
                  .codes!.map((c) => (
                    <CodeChip key={c} value={c} />
                  ))}
              </span>
            )}
          </li>
        )
      })}
    </ol>
  )
}

function ConversationAround({ item, photoIds, wasWere }: { item: ReviewItem; photoIds: ReadonlySet<number>; wasWere: string }) {
  const { data, error } = useFetch(browse.chatMessages({ id: item.media.chat, around: item.media.id, limit: 26 }))
  const list = useRef<HTMLOListElement>(null)
  const key = itemKey(item)
  const messages = data?.messages ?? []
  useLayoutEffect(() => {
    const box = list.current
    const row = box?.querySelector<HTMLElement>('.mark-photo')
    if (box && row) box.scrollTop = Math.max(0, row.offsetTop - box.clientHeight / 3)
  }, [data])
  const textIn = messages.some((m) => m.id === item.text.id)
  const foot = data && !textIn ? textOutside(messages, item.text) : undefined
  return (
    <section className="match-around" aria-label="The conversation where it was sent">
      <p className="match-around-head">
        The conversation where {wasWere} sent · photos and the message are marked; click any line to open the chat there
      </p>
      {error ? (
        <ErrorBox error={error} />
      ) : !data ? (
        <SkeletonRows n={4} />
      ) : (
        <>
          <ol className="match-around-list" ref={list}>
            {messages.map((m) => {
              const mark = m.id === item.text.id ? 'text' : photoIds.has(m.id) ? 'photo' : 'between'
              const thumb = thumbAddress(m, 160)
              return (
                <li key={m.id} className={`mark-${mark}`}>
                  <Link to={chatAddress(m, key)}>
                    <span className="match-time">{formatTime(m.ts)}</span>
                    <span className="match-who" dir="auto" style={personColour(m.who.color)}>
                      {m.me ? 'You' : m.who.name}
                    </span>
                    {thumb && <Thumb m={m} size={160} className="match-around-thumb" fallback={null} />}
                    <span className="match-around-words" dir="auto">{m.caption || m.text || (thumb ? '' : kindName(m.kind))}</span>
                  </Link>
                </li>
              )
            })}
          </ol>
          {foot && (
            <p className="match-around-foot">
              {foot} <Link to={chatAddress(item.text, key)}>Show it in the chat</Link>
            </p>
          )}
        </>
      )}
    </section>
  )
}

function AnsweredList({ onChange }: { onChange: () => void }) {
  const { data, error, reload } = useFetch(mediaApi.review(true))
  const toast = useToast()
  const { run, running } = useAction<string>()
  const act = (item: ReviewItem, body: { accept?: boolean; undo?: boolean }, done: string) =>
    run(async () => {
      await mediaApi.answerReview({ media: item.media.id, text: item.text.id, ...body })
      toast({ text: done })
      reload()
      onChange()
    }, itemKey(item))
  if (error) return <ErrorBox error={error} retry={reload} />
  if (!data) return <SkeletonRows n={5} />
  if (data.items.length === 0) {
    return (
      <EmptyState icon={CircleCheck} heading="No answers yet">
        <p>Answers you give in Match photos appear here, newest first, so you can change any of them.</p>
      </EmptyState>
    )
  }
  return (
    <ul className="match-answered">
      {data.items.map((item) => {
        const key = askKey(item.media.id, item.text.id)
        const yes = item.answer === 'yes'
        const m = item.media
        const t = item.text
        return (
          <li key={key} className="answered-row">
            <span className="answered-preview">
              {mediaKind(m) === 'video' && m.media?.url ? (
                <video src={mediaApi.videoStill(m.media.url)} muted preload="metadata" playsInline tabIndex={-1} />
              ) : (
                <Thumb m={m} size={160} />
              )}
            </span>
            <span className="answered-main">
              <span>
                <b>{yes ? 'Yes, they go together' : 'No'}</b> · {t.me ? 'your' : <><bdi>{t.who.name}</bdi>’s</>} message, {formatDate(t.ts)} {formatTime(t.ts)}
              </span>
              <span className="answered-text" dir="auto">{t.text || t.caption || '…'}</span>
            </span>
            <span className="answered-buttons">
              <button
                type="button"
                className="button"
                disabled={running === key}
                onClick={() => void act(item, { accept: !yes }, yes ? 'Changed to no: kept apart.' : 'Changed to yes: linked.')}
              >
                Change to {yes ? 'no' : 'yes'}
              </button>
              <button
                type="button"
                className="button ghost"
                title="Take this answer back"
                disabled={running === key}
                onClick={() => void act(item, { undo: true }, 'Taken back: it’s a question again.')}
              >
                Undo
              </button>
            </span>
          </li>
        )
      })}
    </ul>
  )
}
