import { afterEach, expect, test, vi } from 'vitest'
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { MemoryRouter } from 'react-router'
import type { ApiMsg, ChatInfo } from '../../api/types'
import { StatusPoller, useStatus } from '../../app/status'
import { ToastProvider } from '../../app/toasts'
import { MessageView } from './MessageView'

afterEach(() => {
  cleanup()
  vi.unstubAllGlobals()
})

const msg = (id: number): ApiMsg => ({ id, chat: 'c@g.us', ts: 1_700_000_000_000 + id * 60_000, who: { id: 'p1', name: 'Karim', color: 1 }, kind: 'text', text: 'm' + id })

const chat = {
  id: 'c@g.us', name: 'Night shift', group: true, export: false, count: 3, from: 0, to: 0, members: [], keep: 'full', linked: true, latestDays: 0,
  kinds: { text: 3, photo: 0, video: 0, voice: 0, file: 0, deleted: 0, deletedKept: 0, other: 0 }, activity: [], sources: [], codes: 0,
  held: { history: 0, backup: 0 }, heldMedia: 0, heldNext: 0, holdDays: 30,
} satisfies ChatInfo

function Refresh() {
  const { refresh } = useStatus()
  return (
    <button type="button" onClick={refresh}>
      poll
    </button>
  )
}

test('new messages announced while an older page loads are fetched once that load ends', async () => {
  let saved = 1
  let releaseOlder: (() => void) | undefined
  const asked: string[] = []
  const json = (body: unknown) => new Response(JSON.stringify(body), { status: 200 })
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      asked.push(url)
      if (url.startsWith('/api/status')) return json({ link: {}, toCheck: 0, jobs: [], lastSaved: saved })
      if (url.startsWith('/api/chat?')) return json(chat)
      if (url.includes('before=')) {
        await new Promise<void>((r) => (releaseOlder = r))
        return json({ messages: [msg(1)], older: false, newer: true, focus: 0 })
      }
      if (url.includes('after=')) return json({ messages: [msg(4)], older: true, newer: false, focus: 0 })
      return json({ messages: [msg(2), msg(3)], older: true, newer: false, focus: 0 })
    }),
  )
  render(
    <MemoryRouter>
      <ToastProvider>
        <StatusPoller>
          <Refresh />
          <MessageView id="c@g.us" round={0} onChanged={() => {}} onPanel={() => {}} />
        </StatusPoller>
      </ToastProvider>
    </MemoryRouter>,
  )
  await screen.findByRole('log')
  await screen.findByText('Earlier messages')
  await act(async () => fireEvent.scroll(screen.getByRole('log')))
  await vi.waitFor(() => expect(releaseOlder).toBeDefined())
  saved = 2
  await act(async () => fireEvent.click(screen.getByRole('button', { name: 'poll' })))
  await vi.waitFor(() => expect(asked.filter((u) => u.startsWith('/api/status')).length).toBeGreaterThanOrEqual(2))
  expect(asked.some((u) => u.includes('after='))).toBe(false)
  await act(async () => releaseOlder!())
  await vi.waitFor(() => expect(asked.filter((u) => u.includes('after='))).toHaveLength(1))
  expect(asked.find((u) => u.includes('after='))).toContain('after=' + encodeURIComponent(`${msg(3).ts}:3`))
})
