import { Fragment, useEffect, useRef, useState } from 'react'
import { Link, useSearchParams } from 'react-router'
import { Download, FlaskConical, Folders, Rows3, Table2, TriangleAlert } from 'lucide-react'
import * as cases from '../../api/cases'
import { getJSON, pathTo } from '../../api/client'
import type { PostReport, PostsAnswer } from '../../api/types'
import { EmptyState, ErrorBox, SkeletonRows } from '../../components'
import { useDebounced } from '../../lib/hooks'
import { usePaging } from '../../lib/paging'
import { ReportCard, ReportTable } from './Reports'
import { changedParams, choicesOf, columnsNote, countLine, isFiltered, postsQuery, roleWords, untrackedLine, type PostRole } from './rules'
import './posts.css'

export function PostsPage({ role }: { role: PostRole }) {
  // Another role is another screen: the typed words and older pages don't carry over.
  return <PostsScreen key={role} role={role} />
}

function PostsScreen({ role }: { role: PostRole }) {
  const w = roleWords[role]
  const Icon = role === 'tests' ? FlaskConical : Folders
  const [params, setParams] = useSearchParams()
  const choices = choicesOf(params)
  const [typed, setTyped] = useState(choices.q)
  const words = useDebounced(typed.trim(), 300)
  const query = postsQuery(role, words, choices)
  const address = cases.posts(query)
  // The first page's answer (the chats, counts and columns with the newest
  // reports), then the older reports page by page from the cursor each hands
  // over; a page that comes for an earlier question is dropped.
  const [data, setData] = useState<PostsAnswer>()
  const [older, setOlder] = useState<PostReport[]>([])
  const cursor = useRef<string | undefined>(undefined)
  const paging = usePaging<PostsAnswer>({
    fetch: ({ load }, signal) => getJSON(load === 'end' ? cases.posts(query, cursor.current) : address, signal),
    take: ({ load }, page) => {
      if (load === 'end') setOlder((list) => [...list, ...page.reports])
      else {
        setData(page)
        setOlder([])
      }
      cursor.current = page.before !== undefined && page.before !== '' ? String(page.before) : undefined
    },
    more: (page) => ({ end: page.before !== undefined && page.before !== '' }),
  })
  const { load, failed, error, pending } = paging
  useEffect(() => void load('first'), [address, load])

  const change = (c: Record<string, string>) => setParams(changedParams(params, c), { replace: true })

  useEffect(() => {
    if (words !== choices.q) setParams((p) => changedParams(p, { q: words }), { replace: true })
  }, [words, choices.q, setParams])


  const head = (
    <div className="posts-head">
      <div>
        <h1 className="screen-title">{w.title}</h1>
        <p className="posts-lede">{w.lede}</p>
      </div>
      {data && data.total > 0 && (
        <a className="button" href={cases.postsExport(query)}>
          <Download aria-hidden size={18} />
          Download for Excel
        </a>
      )}
    </div>
  )

  if (error && failed === 'first') {
    return (
      <div className="screen posts-screen">
        {head}
        <ErrorBox error={error} retry={() => void load('first')} />
      </div>
    )
  }
  if (!data) {
    return (
      <div className="screen posts-screen">
        {head}
        <div className="posts-panel">
          <SkeletonRows n={8} />
        </div>
      </div>
    )
  }
  if (data.chats.length === 0) {
    return (
      <div className="screen posts-screen">
        {head}
        <EmptyState icon={Icon} heading={'No chats are marked “' + w.mark + '” yet'}>
          Open a chat on <Link to="/chats">Chats</Link>, click its ⋯ menu, and under “What this chat is for” choose {w.mark}. Its posts are shown here, with the photos and
          videos sent with them and the units they name.
        </EmptyState>
      </div>
    )
  }

  const tracked = data.chats.filter((c) => c.tracked)
  const filtered = isFiltered(words, choices)
  const reports = [...data.reports, ...older]
  const untracked = untrackedLine(data.chats, w)
  return (
    <div className="screen posts-screen">
      {head}
      <p className="posts-count">
        {countLine(data.total, filtered, w)}, from{' '}
        {tracked.length === 0
          ? 'no tracked chat'
          : tracked.map((c, i) => (
              <Fragment key={c.id}>
                {i > 0 && (i === tracked.length - 1 ? ' and ' : ', ')}
                <Link to={pathTo('/chats', c.id)}>{c.name}</Link>
              </Fragment>
            ))}
        .
      </p>
      {untracked && (
        <p className="posts-attention" role="note">
          <TriangleAlert aria-hidden size={18} />
          {untracked}
        </p>
      )}
      <div className="posts-choices">
        <input
          type="search"
          className="posts-find"
          placeholder="Words, a model, a barcode…"
          aria-label={'Search ' + w.many}
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
        />
        {tracked.length > 1 && (
          <div className="segmented" role="group" aria-label="Chat">
            <button type="button" aria-pressed={choices.chats === ''} onClick={() => change({ chats: '' })}>
              All chats
            </button>
            {tracked.map((c) => (
              <button key={c.id} type="button" aria-pressed={choices.chats === c.id} onClick={() => change({ chats: choices.chats === c.id ? '' : c.id })}>
                {c.name}
              </button>
            ))}
          </div>
        )}
        <label className="posts-date">
          From <input type="date" value={choices.from} onChange={(e) => change({ from: e.target.value })} />
        </label>
        <label className="posts-date">
          to <input type="date" value={choices.to} onChange={(e) => change({ to: e.target.value })} />
        </label>
        <button type="button" className="posts-chip" aria-pressed={choices.media === '1'} onClick={() => change({ media: choices.media === '1' ? '' : '1' })}>
          With photos or videos
        </button>
        {choices.code && (
          <button type="button" className="posts-chip" aria-pressed="true" onClick={() => change({ code: '' })}>
            {choices.code} ×
          </button>
        )}
        <div className="segmented posts-view" role="group" aria-label="Show as">
          <button type="button" aria-pressed={choices.view !== 'table'} title="One after another, with photos and videos" onClick={() => change({ view: '' })}>
            <Rows3 aria-hidden size={16} />
            List
          </button>
          <button type="button" aria-pressed={choices.view === 'table'} title="One row each, a column per label" onClick={() => change({ view: 'table' })}>
            <Table2 aria-hidden size={16} />
            Table
          </button>
        </div>
      </div>
      {data.units.length > 0 && !choices.code && (
        <div className="posts-units">
          <span>Units named most:</span>
          {data.units.map((u) => (
            <button key={u.value} type="button" className="posts-chip" title={'Only the ' + w.many + ' naming ' + u.value} onClick={() => change({ code: u.value })}>
              {u.value} <span className="posts-chip-n">{u.n}</span>
            </button>
          ))}
        </div>
      )}
      {reports.length === 0 ? (
        filtered ? (
          <EmptyState icon={Icon} heading={'No ' + w.many + ' match'}>
            Try fewer words, or a wider period.
          </EmptyState>
        ) : (
          <EmptyState icon={Icon} heading={'No ' + w.many + ' yet'}>
            New posts in these chats appear here as they arrive.
          </EmptyState>
        )
      ) : choices.view === 'table' ? (
        <ReportTable reports={reports} columns={data.columns} />
      ) : (
        <ol className="timeline">
          {reports.map((r) => (
            <ReportCard key={r.id} r={r} columns={data.columns} term={words} />
          ))}
        </ol>
      )}
      {/* A page that didn't come says why; the button stays for another try. */}
      {error && failed === 'end' && <ErrorBox error={error} />}
      {paging.more.end && (
        <button type="button" className="button posts-older" disabled={pending !== undefined} onClick={() => void load('end')}>
          Show older {w.many}
        </button>
      )}
      {data.columns.length > 0 && <p className="posts-note">{columnsNote(data.columns, w)}</p>}
    </div>
  )
}
