import { memo, useCallback, useMemo, useRef, useState } from 'react'
import { Link } from 'react-router'
import { useVirtualizer } from '@tanstack/react-virtual'
import { Users } from 'lucide-react'
import * as browse from '../../api/browse'
import { pathTo } from '../../api/client'
import type { PeopleRow } from '../../api/types'
import { Avatar, CountBar, EmptyState, ErrorBox, SkeletonRows } from '../../components'
import { relativeTime } from '../../lib/format'
import { useFetch, useOffsetInPage } from '../../lib/hooks'
import { findPeople, orderPeople, personLine, type PeopleOrder } from './rules'
import './people.css'

const orders: [PeopleOrder, string][] = [
  ['recent', 'Recent'],
  ['most', 'Most messages'],
  ['az', 'A–Z'],
]

export function PeoplePage() {
  const { data, error, reload } = useFetch(browse.people())
  const [typed, setTyped] = useState('')
  const [order, setOrder] = useState<PeopleOrder>('recent')
  const shown = useMemo(() => orderPeople(findPeople(data ?? [], typed), order), [data, typed, order])
  const busiest = useMemo(() => (data ?? []).reduce((most, p) => Math.max(most, p.n), 0), [data])

  return (
    <div className="screen people-screen">
      <h1 className="screen-title">People</h1>
      <p className="screen-lede">Everyone who wrote in your chats. Open someone to see everything they sent, in every chat.</p>
      <div className="people-tools">
        <input
          type="search"
          className="people-find"
          aria-label="Find a person"
          placeholder="Find a person or number"
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
        />
        <div className="segmented" role="group" aria-label="Order">
          {orders.map(([key, label]) => (
            <button key={key} type="button" aria-pressed={order === key} onClick={() => setOrder(key)}>
              {label}
            </button>
          ))}
        </div>
      </div>
      {error ? (
        <ErrorBox error={error} retry={reload} />
      ) : !data ? (
        <SkeletonRows n={8} />
      ) : shown.length === 0 ? (
        <EmptyState icon={Users} heading={typed.trim() !== '' ? 'Nobody by that name' : 'Nobody yet'} />
      ) : (
        <PeopleList people={shown} busiest={busiest} />
      )}
    </div>
  )
}

function PeopleList({ people, busiest }: { people: PeopleRow[]; busiest: number }) {
  const list = useRef<HTMLUListElement>(null)
  const margin = useOffsetInPage(list)
  // A new key function makes the list lay out every row again.
  const itemKey = useCallback((i: number) => people[i]!.id, [people])
  const virtual = useVirtualizer({
    count: people.length,
    getScrollElement: () => document.getElementById('page'),
    estimateSize: () => 64,
    overscan: 10,
    scrollMargin: margin,
    getItemKey: itemKey,
    initialRect: { width: 1000, height: 900 },
  })
  return (
    <ul className="people-list" ref={list} style={{ height: virtual.getTotalSize() }}>
      {virtual.getVirtualItems().map((v) => {
        const p = people[v.index]!
        return (
          <li key={v.key} className="people-item" style={{ transform: `translateY(${v.start - margin}px)` }}>
            <PersonItem p={p} busiest={busiest} />
          </li>
        )
      })}
    </ul>
  )
}

/** One person's row; drawn again only when the person or the busiest count changes. */
const PersonItem = memo(function PersonItem({ p, busiest }: { p: PeopleRow; busiest: number }) {
  return (
    <Link className="people-row" to={pathTo('/people', p.id)}>
      <Avatar person={p} size={38} />
      <span className="people-main">
        <span className="people-name">
          {p.name}
          {p.phone && p.phone !== p.name && <span className="people-phone"> {p.phone}</span>}
        </span>
        <span className="people-line">{personLine(p)}</span>
      </span>
      <CountBar value={p.n} max={busiest} colour={p.color} />
      <span className="people-last">{relativeTime(p.last)}</span>
    </Link>
  )
})
