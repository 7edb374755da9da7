import { afterEach, expect, test, vi } from 'vitest'
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { MemoryRouter } from 'react-router'
import type { ApiMsg, ChatInfo } from '../../api/types'
import { StatusPoller } from '../../app/status'
import { ToastProvider } from '../../app/toasts'
import { MessageView } from './MessageView'

// The virtualiser lays rows out by asking for their keys; counting those asks
// counts the rows it lays out. Each key reader the view hands over is wrapped
// once, so the virtualiser sees the same reader for as long as the view keeps it.
const keyAsks = vi.hoisted(() => ({ n: 0 }))
vi.mock('@tanstack/react-virtual', async (actual) => {
  const real = await actual<typeof import('@tanstack/react-virtual')>()
  const counted = new WeakMap<object, (i: number) => string | number | bigint>()
  const count = (read: (i: number) => string | number | bigint) => {
    let wrapped = counted.get(read)
    if (!wrapped) {
      wrapped = (i: number) => {
        keyAsks.n++
        return read(i)
      }
      counted.set(read, wrapped)
    }
    return wrapped
  }
  return {
    ...real,
    useVirtualizer: ((options: Parameters<typeof real.useVirtualizer>[0]) =>
      real.useVirtualizer({ ...options, getItemKey: options.getItemKey && count(options.getItemKey) })) as typeof real.useVirtualizer,
  }
})

afterEach(() => {
  cleanup()
  vi.unstubAllGlobals()
})

const first = new Date(2024, 2, 5, 8).getTime()
const msg = (id: number): ApiMsg => ({ id, chat: 'c@g.us', ts: first + id * 60_000, who: { id: 'p1', name: 'Karim', color: 1 }, kind: 'text', text: 'm' + id })
const run = (from: number, n: number) => Array.from({ length: n }, (_, i) => msg(from + i))

const chat = {
  id: 'c@g.us', name: 'Night shift', group: true, export: false, count: 2000, from: 0, to: 0, members: [], keep: 'full', linked: true, latestDays: 0,
  kinds: { text: 2000, photo: 0, video: 0, voice: 0, file: 0, deleted: 0, deletedKept: 0, other: 0 }, activity: [], sources: [], codes: 0,
  held: { history: 0, backup: 0 }, heldMedia: 0, heldNext: 0, holdDays: 30,
} satisfies ChatInfo

test('drawing the view again for something other than its rows lays none of them out again, however many are loaded', async () => {
  const json = (body: unknown) => new Response(JSON.stringify(body), { status: 200 })
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      if (url.startsWith('/api/status')) return json({ link: {}, toCheck: 0, jobs: [], lastSaved: 1 })
      if (url.startsWith('/api/chat?')) return json(chat)
      if (url.includes('before=')) return json({ messages: run(0, 1000), older: false, newer: false, focus: 0 })
      return json({ messages: run(1000, 1000), older: true, newer: false, focus: 0 })
    }),
  )
  render(
    <MemoryRouter>
      <ToastProvider>
        <StatusPoller>
          <MessageView id="c@g.us" round={0} onChanged={() => {}} onPanel={() => {}} />
        </StatusPoller>
      </ToastProvider>
    </MemoryRouter>,
  )
  const find = await screen.findByRole('button', { name: 'Find' })
  await screen.findByText('Earlier messages')
  const redraws = async (what: string, rows: number) => {
    for (let i = 0; i < 3; i++) {
      keyAsks.n = 0
      await act(async () => fireEvent.click(find))
      expect(keyAsks.n, `${what}, drawing ${i + 1}: keys asked with ${rows} rows loaded`).toBeLessThan(rows / 10)
    }
  }
  await redraws('the first page', 1000)
  // A page in front: the rows are laid out once for it, and drawing again after lays out none.
  keyAsks.n = 0
  await act(async () => fireEvent.scroll(screen.getByRole('log')))
  await vi.waitFor(() => expect(screen.queryByText('Earlier messages')).toBeNull())
  await redraws('with an older page', 2000)
})
