import { useEffect, useState } from 'react'
import { Link, useNavigate, useSearchParams } from 'react-router'
import { Barcode, Images, SearchX, Trash2, Search as SearchIcon } from 'lucide-react'
import type { Ask } from '../../api/client'
import type { SearchAnswer } from '../../api/types'
import { EmptyState, ErrorBox, SaveCopyDialog, SkeletonRows } from '../../components'
import { useFetch } from '../../lib/hooks'
import { FacetButton } from './FacetButton'
import {
  changedAddress,
  hasChoices,
  monthBars,
  monthDays,
  pageCount,
  pagerWords,
  readChoices,
  searchDescription,
  searchKinds,
  searchPageRequest,
  searchRequest,
  searchTitle,
  toggled,
  type SearchChoices,
} from './rules'
import { SearchResultRow } from './SearchResultRow'
import '../../styles/search-person.css'

export function SearchPage() {
  const [params] = useSearchParams()
  const choices = readChoices(params)
  const request = searchRequest(choices)
  if (!request) return <NothingAsked />
  return <Results choices={choices} request={request} />
}

function NothingAsked() {
  return (
    <div className="screen search-screen">
      <h1 className="screen-title">Search</h1>
      <p className="search-description">
        Type in the box above. Any part of a word works, in English or Bangla, and so do barcodes and SR numbers.
      </p>
      <EmptyState icon={SearchIcon} heading="Find anything that was said or sent">
        <p>Then narrow it down by person, chat, date or kind, here on this page.</p>
        <div className="search-starts">
          <Link className="chip-link" to="/search?kinds=photo,video">
            <Images aria-hidden size={16} /> All photos and videos
          </Link>
          <Link className="chip-link" to="/search?kinds=deleted">
            <Trash2 aria-hidden size={16} /> Deleted messages
          </Link>
          <Link className="chip-link" to="/search?codes=1">
            <Barcode aria-hidden size={16} /> Messages with a barcode or SR
          </Link>
        </div>
      </EmptyState>
    </div>
  )
}

function Results({ choices, request }: { choices: SearchChoices; request: Ask<SearchAnswer> }) {
  const navigate = useNavigate()
  const { data, error, loading, reload } = useFetch(request)
  // The page alone comes first: the whole answer counts every match, for its
  // total, facets and months, and may take a while on a large archive. An
  // answer is this request's once its fetch no longer runs; until then each
  // is the last request's, and the last whole answer stays while nothing new
  // has come.
  const first = useFetch(searchPageRequest(choices))
  const wholeNow = loading ? undefined : data
  const pageNow = first.loading ? undefined : first.data
  const answered = !loading || !first.loading
  const shown = wholeNow ?? pageNow ?? data
  const [saving, setSaving] = useState(false)
  const [choicesOpen, setChoicesOpen] = useState(false)
  // A change fades the results at once, in the frame of the click: the address
  // change itself is drawn later, and the request starts after that. The fade
  // holds the request it leaves, so the end of a load from before the press
  // (whose effect may run only after the press) leaves it be; it goes once
  // another request is shown and has answered.
  const [leaving, setLeaving] = useState<string | null>(null)
  useEffect(() => {
    if (answered) setLeaving((from) => (from === request ? from : null))
  }, [answered, request])
  const change = (c: Partial<SearchChoices>) => {
    const next = changedAddress(choices, c)
    if (searchRequest(readChoices(new URLSearchParams(next.split('?')[1] ?? ''))) !== request) setLeaving(request)
    void navigate(next)
  }
  const busy = !answered || leaving !== null

  const total = data?.total ?? 0
  const title = searchTitle(wholeNow ?? (pageNow ? undefined : data), pageNow, choices.page)
  const nothingFound = wholeNow ? wholeNow.total === 0 : pageNow ? pageNow.results.length === 0 && choices.page <= 1 : data?.total === 0
  const pages = data ? pageCount(data.total, data.per ?? 0) : 1
  const words = pagerWords(choices.sort)
  const q = choices.q.trim()

  return (
    <div className="screen search-screen">
      <header className="search-head">
        <div>
          <h1 className="screen-title">{title}</h1>
          <p className="search-description">{searchDescription(choices, wholeNow || !pageNow ? total : pageNow.results.length, shown?.results.length ?? 0)}</p>
          {shown?.cut && (
            <p className="search-cut" role="note">
              {shown.cut}
            </p>
          )}
        </div>
        {data && total > 0 && (
          <div className="search-actions">
            <div className="segmented" role="group" aria-label="Order">
              <button type="button" aria-pressed={choices.sort !== 'oldest'} onClick={() => change({ sort: '' })}>
                Newest first
              </button>
              <button type="button" aria-pressed={choices.sort === 'oldest'} onClick={() => change({ sort: 'oldest' })}>
                Oldest first
              </button>
            </div>
            <button type="button" className="button" onClick={() => setSaving(true)}>
              Save these
            </button>
          </div>
        )}
      </header>
      <button type="button" className="button search-toggle" aria-expanded={choicesOpen} onClick={() => setChoicesOpen((o) => !o)}>
        {choicesOpen ? 'Hide choices' : 'Narrow down by date, kind, person or chat'}
      </button>
      <div className="search-layout">
        <Choices choices={choices} answer={data} open={choicesOpen} change={change} />
        <section className="search-results" aria-label="Results" aria-busy={busy}>
          {error ? (
            <ErrorBox error={error} retry={reload} />
          ) : !shown ? (
            <SkeletonRows n={6} />
          ) : nothingFound ? (
            <EmptyState icon={SearchX} heading="No messages match">
              <p>Try fewer words, part of a word, or clear some of your choices.</p>
            </EmptyState>
          ) : (
            <div className={'result-list' + (busy ? ' reloading' : '')}>
              {shown.results.map((m) => (
                <SearchResultRow key={m.id} m={m} terms={shown.terms} />
              ))}
            </div>
          )}
          {data && !error && pages > 1 && (
            <nav className="pager" aria-label="Pages">
              <button type="button" className="button" disabled={choices.page <= 1} onClick={() => change({ page: choices.page - 1 })}>
                {words.previous}
              </button>
              <span>
                Page {choices.page} of {pages}
              </span>
              <button type="button" className="button" disabled={choices.page >= pages} onClick={() => change({ page: choices.page + 1 })}>
                {words.next}
              </button>
            </nav>
          )}
        </section>
      </div>
      <SaveCopyDialog
        open={saving}
        onClose={() => setSaving(false)}
        what={q !== '' ? `messages about “${q}”` : 'these messages'}
        params={{ q: choices.q, people: choices.people, chats: choices.chats, kinds: choices.kinds, from: choices.from, to: choices.to, codes: choices.codes }}
      />
    </div>
  )
}

function Choices({
  choices,
  answer,
  open,
  change,
}: {
  choices: SearchChoices
  answer: SearchAnswer | undefined
  open: boolean
  change: (c: Partial<SearchChoices>) => void
}) {
  const navigate = useNavigate()
  const facets = answer?.facets
  const months = answer?.months ?? []
  const bars = months.length > 1 ? monthBars(months) : []
  const kinds = searchKinds.filter(([k]) => (facets?.kinds[k] ?? 0) > 0 || choices.kinds.includes(k))
  return (
    <aside className={'search-side' + (open ? ' open' : '')} aria-label="Narrow down">
      <h2 className="side-title">Narrow down</h2>
      {hasChoices(choices) && (
        <button type="button" className="button ghost" onClick={() => void navigate('/search' + (choices.q ? '?q=' + encodeURIComponent(choices.q) : ''))}>
          Clear choices
        </button>
      )}
      <fieldset className="side-group">
        <legend>When</legend>
        <label className="date-box">
          From
          <input type="date" aria-label="From" value={choices.from} onChange={(e) => change({ from: e.target.value })} />
        </label>
        <label className="date-box">
          Until
          <input type="date" aria-label="Until" value={choices.to} onChange={(e) => change({ to: e.target.value })} />
        </label>
      </fieldset>
      {bars.length > 0 && (
        <div className="side-group" role="group" aria-label="Matches per month">
          <div className="month-bars">
            {bars.map((b) => (
              <button
                type="button"
                key={b.month}
                className="month-bar"
                title={b.label}
                aria-label={b.label}
                onClick={() => change(monthDays(b.month))}
              >
                <span style={{ height: `${b.height}%` }} />
              </button>
            ))}
          </div>
          <div className="month-ends" aria-hidden="true">
            <span>{bars[0]!.short}</span>
            <span>{bars[bars.length - 1]!.short}</span>
          </div>
        </div>
      )}
      <div className="side-group" role="group" aria-labelledby="facet-kind">
        <h3 id="facet-kind">Kind</h3>
        {kinds.map(([k, label]) => (
          <FacetButton
            key={k}
            label={label}
            count={facets?.kinds[k] ?? 0}
            chosen={choices.kinds.includes(k)}
            onToggle={() => change({ kinds: toggled(choices.kinds, k) })}
          />
        ))}
        <label className="codes-toggle">
          <input type="checkbox" aria-label="Has a barcode or SR" checked={choices.codes} onChange={(e) => change({ codes: e.target.checked })} />
          Has a barcode or SR
        </label>
      </div>
      {facets && facets.people.length > 0 && (
        <div className="side-group" role="group" aria-labelledby="facet-who">
          <h3 id="facet-who">Who</h3>
          {facets.people.map((p) => (
            <FacetButton
              key={p.id}
              label={p.name}
              count={p.n}
              chosen={choices.people.includes(p.id)}
              person={{ id: p.id, name: p.name, color: p.color ?? 0 }}
              onToggle={() => change({ people: toggled(choices.people, p.id) })}
            />
          ))}
        </div>
      )}
      {facets && facets.chats.length > 0 && (
        <div className="side-group" role="group" aria-labelledby="facet-chat">
          <h3 id="facet-chat">Chat</h3>
          {facets.chats.map((c) => (
            <FacetButton
              key={c.id}
              label={c.name}
              count={c.n}
              chosen={choices.chats.includes(c.id)}
              onToggle={() => change({ chats: toggled(choices.chats, c.id) })}
            />
          ))}
        </div>
      )}
    </aside>
  )
}
