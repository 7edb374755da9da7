import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from 'react'
import { useLocation, useNavigate, useSearchParams } from 'react-router'
import { Search } from 'lucide-react'
import * as browse from '../api/browse'
import { getJSON, isAbort, pathTo, queryString } from '../api/client'
import type { SuggestAnswer } from '../api/types'
import { Avatar } from '../components/Avatar'
import { countOf, formatNumber } from '../lib/format'

export const suggestQuiet = 160

export interface SuggestRow {
  key: string
  to: string
  heading?: 'People' | 'Chats' | 'Units and SR numbers'
  kind: 'all' | 'person' | 'chat' | 'unit'
  title: string
  detail: string
  color?: number
  group?: boolean
  id?: string
}

/**
 * How many messages the typed text finds, as the search row says it. The
 * server counts only from three typed characters on, and only up to 1,000.
 */
export function matchesWords(q: string, s: SuggestAnswer | undefined): string {
  if (!s || [...q].length < 3) return ''
  if (s.messagesMore) return `${formatNumber(s.messages)}+ matches`
  return `${formatNumber(s.messages)} ${s.messages === 1 ? 'match' : 'matches'}`
}

/** The rows of the suggestion list in their order, each kind's first row carrying its heading. */
export function suggestRows(input: string, s: SuggestAnswer | undefined): SuggestRow[] {
  const q = input.trim()
  const rows: SuggestRow[] = []
  if (q !== '') {
    rows.push({
      key: 'all',
      kind: 'all',
      to: '/search' + queryString({ q }),
      title: `Search all messages for “${q}”`,
      detail: matchesWords(q, s),
    })
  }
  if (!s) return rows
  s.people.forEach((p, i) =>
    rows.push({
      key: 'p' + p.id,
      kind: 'person',
      to: pathTo('/people', p.id),
      heading: i === 0 ? 'People' : undefined,
      title: p.name,
      detail: countOf(p.n, 'message'),
      color: p.color,
      id: p.id,
    }),
  )
  s.chats.forEach((c, i) =>
    rows.push({
      key: 'c' + c.id,
      kind: 'chat',
      to: pathTo('/chats', c.id),
      heading: i === 0 ? 'Chats' : undefined,
      title: c.name,
      detail: countOf(c.count, 'message'),
      group: c.group,
      id: c.id,
    }),
  )
  s.units.forEach((u, i) =>
    rows.push({
      key: 'u' + u.value,
      kind: 'unit',
      to: pathTo('/units', u.value),
      heading: i === 0 ? 'Units and SR numbers' : undefined,
      title: u.value,
      detail: `${u.kind === 'sr' ? 'SR number' : 'Unit'} · ${countOf(u.n, 'mention')}`,
    }),
  )
  return rows
}

/** The search field of the top bar, with suggestions as the user types. */
export function SearchBox() {
  const location = useLocation()
  const [params] = useSearchParams()
  const navigate = useNavigate()
  const onSearch = location.pathname === '/search'
  const addressQ = onSearch ? (params.get('q') ?? '') : ''
  const [input, setInput] = useState(addressQ)
  const [suggest, setSuggest] = useState<SuggestAnswer | undefined>(undefined)
  const [open, setOpen] = useState(false)
  const [active, setActive] = useState(0)
  const field = useRef<HTMLInputElement>(null)
  const box = useRef<HTMLDivElement>(null)
  const listId = useId()

  // On the search page the field shows the address's words.
  useEffect(() => {
    if (onSearch) setInput(addressQ)
  }, [onSearch, addressQ])

  const trimmed = input.trim()
  useEffect(() => {
    if (trimmed === '') {
      setSuggest(undefined)
      return
    }
    const ctl = new AbortController()
    const t = window.setTimeout(() => {
      getJSON(browse.suggest(trimmed), ctl.signal).then(
        (s) => {
          if (!ctl.signal.aborted) setSuggest(s)
        },
        (e: unknown) => {
          if (!isAbort(e) && !ctl.signal.aborted) setSuggest(undefined)
        },
      )
    }, suggestQuiet)
    return () => {
      window.clearTimeout(t)
      ctl.abort()
    }
  }, [trimmed])

  // Suggestions that belong to other words are not shown under these.
  const rows = useMemo(() => suggestRows(input, trimmed === '' ? undefined : suggest), [input, trimmed, suggest])
  const shown = open && rows.length > 0

  useEffect(() => {
    if (!open) return
    const onDown = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false)
    }
    document.addEventListener('pointerdown', onDown)
    return () => document.removeEventListener('pointerdown', onDown)
  }, [open])

  const go = (row: SuggestRow | undefined) => {
    if (!row) return
    setOpen(false)
    field.current?.blur()
    navigate(row.to)
  }

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      if (!shown) {
        setOpen(true)
        return
      }
      e.preventDefault()
      const d = e.key === 'ArrowDown' ? 1 : -1
      setActive((a) => Math.min(rows.length - 1, Math.max(0, a + d)))
    } else if (e.key === 'Enter') {
      if (shown) {
        e.preventDefault()
        go(rows[Math.min(active, rows.length - 1)])
      }
    } else if (e.key === 'Escape') {
      e.preventDefault()
      setOpen(false)
      field.current?.blur()
    }
  }

  const optionId = (i: number) => `${listId}-${i}`
  const activeRow = Math.min(active, rows.length - 1)

  return (
    <div className="search-box" ref={box} role="search">
      <Search className="search-icon" aria-hidden size={18} />
      <input
        ref={field}
        id="global-search"
        type="search"
        placeholder="Search words, people, chats, barcodes…"
        aria-label="Search the archive"
        autoComplete="off"
        spellCheck={false}
        role="combobox"
        aria-expanded={shown}
        aria-controls={listId}
        aria-autocomplete="list"
        aria-activedescendant={shown ? optionId(activeRow) : undefined}
        value={input}
        onChange={(e) => {
          setInput(e.target.value)
          setOpen(true)
          setActive(0)
        }}
        onFocus={() => setOpen(true)}
        onKeyDown={onKeyDown}
      />
      {input === '' && (
        <kbd className="key-hint" aria-hidden="true">
          /
        </kbd>
      )}
      <div className="suggest" id={listId} role="listbox" aria-label="Suggestions" hidden={!shown}>
        {shown &&
          rows.map((r, i) => (
            <div key={r.key} role="presentation">
              {r.heading && (
                <div className="suggest-heading" role="presentation">
                  {r.heading}
                </div>
              )}
              <div
                id={optionId(i)}
                role="option"
                aria-selected={i === activeRow}
                className={'suggest-row' + (i === activeRow ? ' active' : '')}
                onPointerEnter={() => setActive(i)}
                onPointerDown={(e) => e.preventDefault()}
                onClick={() => go(r)}
              >
                {r.kind === 'all' && <Search aria-hidden size={18} className="suggest-icon" />}
                {r.kind === 'person' && <Avatar person={{ id: r.id, name: r.title, color: r.color }} size={24} />}
                {r.kind === 'chat' && <Avatar person={{ id: r.id, name: r.title }} size={24} group={r.group} />}
                {r.kind === 'unit' && <span className="code-chip static">{r.title}</span>}
                {r.kind !== 'unit' && <span className="suggest-title">{r.title}</span>}
                <span className="suggest-detail">{r.detail}</span>
              </div>
            </div>
          ))}
      </div>
    </div>
  )
}
