import { useState } from 'react'
import { Link, useNavigate, useParams } from 'react-router'
import { MessagesSquare } from 'lucide-react'
import * as browse from '../../api/browse'
import { pathTo, queryString } from '../../api/client'
import * as mediaApi from '../../api/media'
import type { PersonAnswer } from '../../api/types'
import { useAction } from '../../app/action'
import { useToast } from '../../app/toasts'
import { ActivityRibbon, Avatar, CodeChip, ErrorBox, MediaTile, SaveCopyDialog, SkeletonRows, useLightbox } from '../../components'
import { countOf, dateRange, isoDay } from '../../lib/format'
import { useFetch } from '../../lib/hooks'
import { nameLabel, personLede, shortName } from './rules'
import { SearchResultRow } from '../search/SearchResultRow'
import './people.css'
import '../../styles/search-person.css'

export function PersonPage() {
  const { id = '' } = useParams()
  const { data, error, reload } = useFetch(browse.person(id))
  if (error) {
    return (
      <div className="screen person-screen">
        <ErrorBox error={error} />
      </div>
    )
  }
  if (!data) {
    return (
      <div className="screen person-screen">
        <SkeletonRows n={6} />
      </div>
    )
  }
  return <Person id={id} p={data} reload={reload} />
}

function Person({ id, p, reload }: { id: string; p: PersonAnswer; reload: () => void }) {
  const navigate = useNavigate()
  const [saving, setSaving] = useState(false)
  const me = id === 'me'
  const media = useFetch(mediaApi.grid({ people: id, kinds: 'photo,video' }))
  const latest = useFetch(browse.search({ people: id }))
  const lightbox = useLightbox()
  const searchTo = '/search' + queryString({ people: id })
  const tiles = media.data?.items ?? []
  const results = latest.data?.results ?? []
  return (
    <div className="screen person-screen">
      <header className="person-head">
        <Avatar person={p.person} size={72} />
        <div className="person-names">
          <h1 className="screen-title">{p.person.name}</h1>
          {!me && (
            <p className="person-also">
              {(p.phones ?? []).join(' · ')}
              {(p.names ?? []).map((n) => (
                <span key={n.how + n.name}>
                  {' '}
                  {nameLabel(n.how)} <b>{n.name}</b>
                </span>
              ))}
            </p>
          )}
        </div>
        <div className="person-actions">
          {!me && p.direct && <DirectChat id={id} name={p.person.name} direct={p.direct} reload={reload} />}
          <Link className="button" to={searchTo}>
            Search their messages
          </Link>
          <button type="button" className="button" onClick={() => setSaving(true)}>
            Save a copy
          </button>
        </div>
      </header>
      <p className="screen-lede">
        {personLede({ me, count: p.count, first: p.first, last: p.last, firstChat: p.chats[0]?.name })}
      </p>
      {p.activity.length > 1 && (
        <ActivityRibbon
          days={p.activity}
          height={70}
          onPick={(day) => void navigate('/search' + queryString({ people: id, from: isoDay(day), to: isoDay(day) }))}
        />
      )}
      <div className="person-grid">
        {p.chats.length > 0 && (
          <section aria-labelledby="person-chats">
            <h2 id="person-chats">Chats</h2>
            <ul className="person-chats">
              {p.chats.map((c) => (
                <li key={c.id}>
                  <Link to={pathTo('/chats', c.id)}>
                    <MessagesSquare aria-hidden size={16} /> <span>{c.name}</span>
                    <span className="people-line">{countOf(c.n, 'message')}</span>
                  </Link>
                </li>
              ))}
            </ul>
          </section>
        )}
        {p.codes.length > 0 && (
          <section aria-labelledby="person-codes">
            <h2 id="person-codes">Units and SRs they mentioned</h2>
            {p.codesTotal !== undefined && p.codesTotal > p.codes.length && (
              <p className="people-line">
                the {p.codes.length} they named most, of {p.codesTotal}; the rest are under Units &amp; SRs
              </p>
            )}
            <div className="person-codes">
              {p.codes.map((c) => (
                <span key={c.value} className="person-code">
                  <CodeChip value={c.value} /> ×{c.n}
                </span>
              ))}
            </div>
          </section>
        )}
      </div>
      {tiles.length > 0 && (
        <section aria-labelledby="person-media">
          <div className="person-section-head">
            <h2 id="person-media">Photos and videos they sent</h2>
            <Link to={'/photos' + queryString({ people: id })}>See them all</Link>
          </div>
          <div className="person-tiles">
            {tiles.slice(0, 12).map((m, i) => (
              <MediaTile key={m.id} m={m} onOpen={() => lightbox({ items: tiles, index: i, showChat: true })} />
            ))}
          </div>
        </section>
      )}
      {results.length > 0 && latest.data && (
        <section aria-labelledby="person-latest">
          <div className="person-section-head">
            <h2 id="person-latest">Latest messages</h2>
            <Link to={searchTo}>
              All {latest.data.total} · {dateRange(p.first, p.last)}
            </Link>
          </div>
          <div className="result-list">
            {results.slice(0, 12).map((m) => (
              <SearchResultRow key={m.id} m={m} terms={latest.data?.terms ?? []} />
            ))}
          </div>
        </section>
      )}
      <SaveCopyDialog open={saving} onClose={() => setSaving(false)} what={'everything from ' + p.person.name} params={{ people: id }} />
    </div>
  )
}

function DirectChat({ id, name, direct, reload }: { id: string; name: string; direct: NonNullable<PersonAnswer['direct']>; reload: () => void }) {
  const toast = useToast()
  const sending = useAction()
  const short = shortName(name)
  if (direct.chat) {
    return (
      <Link className="button primary" to={pathTo('/chats', direct.chat)}>
        Your chat with {short}
        {!direct.tracked && <span className="person-untracked">{'\u00a0'}(not tracked)</span>}
      </Link>
    )
  }
  if (direct.tracked) {
    return (
      <p className="person-direct">
        Your chat with {short} is tracked. It appears in Chats with the next message either of you sends; older ones come from your phone after that, or
        from your <Link to="/settings#old-messages">iPhone backup</Link> straight away.
      </p>
    )
  }
  if (direct.known) {
    const track = () =>
      void sending.run(async () => {
        await browse.trackPerson(id)
        toast({ text: `Tracking your chat with ${short}. It appears in Chats with the next message; your iPhone backup brings the older ones now.` })
        reload()
      })
    return (
      <button type="button" className="button primary" disabled={sending.busy} onClick={track}>
        Track your chat with {short}
      </button>
    )
  }
  return (
    <p className="person-direct">
      Their WhatsApp number isn’t known yet (they’re only in a chat export), so their own chat with you can’t be found. Your iPhone backup brings it.
    </p>
  )
}
