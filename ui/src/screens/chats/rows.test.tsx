import { afterEach, expect, test, vi } from 'vitest'
import { cleanup, render } from '@testing-library/react'
import { MemoryRouter } from 'react-router'
import type { ApiMsg } from '../../api/types'
import { ToastProvider } from '../../app/toasts'
import { LightboxProvider } from '../../components/Lightbox'
import * as format from '../../lib/format'
import { MessageRow, type RowActions } from './MessageRow'
import { transcriptOf, withOlder, type Transcript } from './transcript'

// Each drawn row asks for its message's time once (for its name); counting
// those asks counts the rows drawn.
vi.mock('../../lib/format', async (actual) => {
  const real = await actual<typeof import('../../lib/format')>()
  return { ...real, messageTime: vi.fn(real.messageTime) }
})

afterEach(cleanup)

const at = (i: number) => new Date(2024, 2, 5, 8).getTime() + i * 60_000
const people = [
  { id: 'p1', name: 'Karim Sheikh', color: 1 },
  { id: 'p2', name: 'Rahim Uddin', color: 2 },
]
function msg(id: number): ApiMsg {
  const photo = id % 7 === 0
  return {
    id,
    chat: 'c@g.us',
    ts: at(id),
    who: people[id % 3 === 0 ? 1 : 0]!,
    kind: photo ? 'image' : 'text',
    text: photo ? undefined : `line ${id}`,
    media: photo ? { status: 'stored', url: `/media/${id}`, thumb: `/thumb/${id}` } : undefined,
  }
}
const page = (from: number, n: number) => Array.from({ length: n }, (_, i) => msg(from + i))

const actions: RowActions = { jump: () => {}, details: () => {}, thread: () => {}, copy: () => {}, hover: () => {}, activate: () => {} }
const terms: string[] = []

// The view hands every row one reader of the media list, the same across pages.
let shown: Transcript = transcriptOf([])
const all = () => shown.media

/** The rows as the message view hands them their props. */
function Rows({ t }: { t: Transcript }) {
  shown = t
  return (
    <MemoryRouter>
      <ToastProvider>
        <LightboxProvider>
          {t.entries.map((e) =>
            e.kind === 'msg' ? (
              <MessageRow key={e.key} m={e.m} group={e.group} first={e.first} found={false} selected={false} inThread={false} active={false} terms={terms} all={all} actions={actions} />
            ) : null,
          )}
        </LightboxProvider>
      </ToastProvider>
    </MemoryRouter>
  )
}

test('an older page draws its own rows and the one at the seam, none of those loaded before', () => {
  const drawn = vi.mocked(format.messageTime)
  let t = transcriptOf(page(1000, 100))
  const view = render(<Rows t={t} />)
  for (let p = 1; p <= 5; p++) {
    drawn.mockClear()
    const older = page(1000 - p * 100, 100)
    t = withOlder(t, older)
    view.rerender(<Rows t={t} />)
    const ids = new Set(drawn.mock.calls.map(([m]) => (m as ApiMsg).id))
    const seam = 1000 - (p - 1) * 100
    expect([...ids].filter((id) => id >= seam && id !== seam), `page ${p}: old rows drawn again`).toEqual([])
    expect(ids.size, `page ${p}`).toBeLessThanOrEqual(older.length + 1)
    for (const m of older) expect(ids.has(m.id)).toBe(true)
  }
})
