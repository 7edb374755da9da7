import { afterEach, describe, expect, test, vi } from 'vitest'
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react'
import { MemoryRouter } from 'react-router'
import type { ApiMsg } from '../api/types'
import { ToastProvider, useToast, type Toast } from '../app/toasts'
import { LightboxProvider } from './Lightbox'
import { MediaBlock, MediaTile } from './Media'
import { MessageText } from './MessageText'
import { Dialog } from './Dialog'

afterEach(() => {
  cleanup()
  vi.useRealTimers()
})

function photo(id: number, over: Partial<ApiMsg> = {}): ApiMsg {
  return {
    id,
    chat: 'group@g.us',
    ts: new Date(2024, 2, 5, 10, 2).getTime(),
    who: { id: 'p1', name: 'Karim Sheikh', color: 1 },
    kind: 'image',
    media: { status: 'stored', url: `/media/${'a'.repeat(63)}${id}`, thumb: `/thumb/${'a'.repeat(63)}${id}` },
    ...over,
  }
}

function inPages(node: React.ReactNode) {
  return render(
    <MemoryRouter>
      <ToastProvider>
        <LightboxProvider>{node}</LightboxProvider>
      </ToastProvider>
    </MemoryRouter>,
  )
}

describe('MediaTile', () => {
  // What a tile shows: the record's thumbnail and nothing made up from the file's address; without a picture, a
  // saved file says it can't be previewed, where one still on its way shows only its kind.
  const noPreview = 'PhotoNo preview · open it to save the file'
  const rows: { name: string; media: ApiMsg['media']; fails?: boolean; img: string | null; text?: string }[] = [
    { name: 'a thumbnail', media: { status: 'stored', url: '/media/abc', thumb: '/thumb/abc' }, img: '/thumb/abc?s=640' },
    { name: 'a thumbnail with its size', media: { status: 'stored', url: '/media/abc', thumb: '/thumb/abc?s=320' }, img: '/thumb/abc?s=320' },
    { name: 'a photo the server could not shrink (HEIC)', media: { status: 'stored', url: '/media/heic', mime: 'image/heic' }, img: null, text: noPreview },
    { name: 'a thumbnail that fails to load', media: { status: 'stored', url: '/media/abc', thumb: '/thumb/abc' }, fails: true, img: null, text: noPreview },
    { name: 'a photo still downloading', media: { status: 'pending', mime: 'image/jpeg' }, img: null, text: 'Photo' },
  ]
  test.each(rows)('$name', ({ media, fails, img, text }) => {
    const { container } = inPages(<MediaTile m={photo(1, { media })} />)
    if (fails) fireEvent.error(container.querySelector('img')!)
    const shown = container.querySelector('img')
    expect(shown?.getAttribute('src') ?? null).toBe(img)
    expect(!!container.querySelector('.tile-kind')).toBe(img === null)
    expect(!!container.querySelector('.no-preview')).toBe(text === noPreview)
    if (text !== undefined) expect(screen.getByRole('button').textContent).toBe(text)
  })
})

describe('MediaBlock', () => {
  test('an album of 7 shows 4 tiles, the fourth "+3"; the lightbox then steps through all 7', () => {
    const album = Array.from({ length: 7 }, (_, i) => photo(i + 1))
    inPages(<MediaBlock m={album[0]!} album={album} />)
    const tiles = screen.getAllByRole('button', { name: /^Photo from Karim Sheikh/ })
    expect(tiles).toHaveLength(4)
    expect(tiles[3]!.textContent).toBe('+3')
    fireEvent.click(tiles[3]!)
    const box = screen.getByRole('dialog', { name: 'Photo from Karim Sheikh' })
    expect(within(box).getByText('4 of 7')).toBeTruthy()
    for (let i = 5; i <= 7; i++) {
      fireEvent.keyDown(box, { key: 'ArrowRight' })
      expect(within(box).getByText(`${i} of 7`)).toBeTruthy()
    }
    expect(within(box).queryByRole('button', { name: 'Next' })).toBeNull()
    fireEvent.keyDown(box, { key: 'ArrowRight' })
    expect(within(box).getByText('7 of 7')).toBeTruthy()
    for (let i = 0; i < 6; i++) fireEvent.click(within(box).getByRole('button', { name: 'Previous' }))
    expect(within(box).getByText('1 of 7')).toBeTruthy()
    expect(within(box).queryByRole('button', { name: 'Previous' })).toBeNull()
    expect(within(box).getByRole('link', { name: 'Show in chat' }).getAttribute('href')).toBe('/chats/group%40g.us?m=1')
    expect(within(box).getByRole('link', { name: 'Save' }).getAttribute('href')).toMatch(/\?download=1&name=2024-03-05\+10\.02\+Karim\+Sheikh\+-\+photo$/)
    fireEvent.click(within(box).getByRole('button', { name: 'Close' }))
    expect(screen.queryByRole('dialog')).toBeNull()
  })

  test('an export photo never saved shows "Photo" and "not saved yet", the long text as its title', () => {
    inPages(<MediaBlock m={photo(9, { media: { status: 'missing_export' } })} />)
    const tile = screen.getByTitle("The chat export didn't include this file. An iPhone backup usually has it.")
    expect(tile.textContent).toBe('Photonot saved yet')
    expect(screen.queryByRole('button')).toBeNull()
  })

  test('a single voice note is a player, a single document a save link', () => {
    inPages(
      <>
        <MediaBlock m={photo(1, { kind: 'ptt', media: { status: 'stored', url: '/media/x', dur: 187 } })} />
        <MediaBlock m={photo(2, { kind: 'document', media: { status: 'stored', url: '/media/y', name: 'Warranty card.pdf', size: 2048 } })} />
      </>,
    )
    expect(screen.getByRole('button', { name: 'Play voice message' })).toBeTruthy()
    const card = screen.getByRole('link', { name: /Warranty card\.pdf/ })
    expect(card.textContent).toContain('pdf')
    expect(card.textContent).toContain('2 KB · click to save')
    expect(card.getAttribute('href')).toBe('/media/y?download=1&name=Warranty+card.pdf')
  })
})

describe('MessageText', () => {
  test('an @ with 13 unknown digits stays plain; a known one becomes the person, linked and titled', () => {
    const rahim = { id: 'p 7', name: 'Rahim Uddin', color: 2 }
    inPages(<MessageText text="call @8801711000001 or @8801711000000 now" mentions={{ '8801711000000': rahim }} />)
    expect(screen.getByText(/call @8801711000001 or/)).toBeTruthy()
    const link = screen.getByRole('link', { name: '@Rahim Uddin' })
    expect(link.getAttribute('href')).toBe('/people/p%207')
    expect(link.getAttribute('title')).toBe('Tagged: Rahim Uddin, 8801711000000')
  })

  test('text is never read as markup', () => {
    const { container } = inPages(<MessageText text={'<img src=x onerror="alert(1)"> <b>hi</b>'} terms={['hi']} />)
    expect(container.querySelector('img')).toBeNull()
    expect(container.querySelector('b')).toBeNull()
    expect(container.querySelector('mark')?.textContent).toBe('hi')
  })
})

describe('toasts', () => {
  function Shower({ t }: { t: Toast }) {
    const show = useToast()
    return (
      <button type="button" onClick={() => show(t)}>
        show
      </button>
    )
  }

  test.each([
    ['good for 7 s', { text: 'Saved.', tone: 'ok' }, 7000],
    ['bad for 12 s', { text: 'Backup: the drive is full.', tone: 'bad' }, 12000],
  ])('%s', (_label, t, life) => {
    vi.useFakeTimers()
    inPages(<Shower t={t} />)
    fireEvent.click(screen.getByText('show'))
    expect(screen.getByRole('status').textContent).toContain(t.text)
    act(() => vi.advanceTimersByTime(life - 1))
    expect(screen.getByRole('status').textContent).toContain(t.text)
    act(() => vi.advanceTimersByTime(1))
    expect(screen.getByRole('status').textContent).not.toContain(t.text)
  })

  test('the action runs and closes the toast; a link goes only inside the pages', () => {
    const undo = vi.fn()
    inPages(
      <>
        <Shower t={{ text: 'Pinned.', onAction: undo }} />
        <Shower t={{ text: 'Elsewhere.', to: '//evil.example/x', action: 'Open' }} />
        <Shower t={{ text: 'Inside.', to: '/chats/1' }} />
      </>,
    )
    screen.getAllByText('show').forEach((b) => fireEvent.click(b))
    const region = screen.getByRole('status')
    expect(within(region).queryByRole('link', { name: 'Open' })).toBeNull()
    expect(within(region).getByRole('link', { name: 'Show' }).getAttribute('href')).toBe('/chats/1')
    fireEvent.click(within(region).getByRole('button', { name: 'Undo' }))
    expect(undo).toHaveBeenCalledOnce()
    expect(region.textContent).not.toContain('Pinned.')
    expect(region.getAttribute('aria-live')).toBe('polite')
  })
})

test('Dialog opens modal when mounted and tells its owner of Escape', () => {
  const onClose = vi.fn()
  inPages(
    <Dialog label="Save a copy" onClose={onClose}>
      <button type="button">Save</button>
    </Dialog>,
  )
  const d = screen.getByRole('dialog', { name: 'Save a copy' })
  expect(d.hasAttribute('open')).toBe(true)
  fireEvent(d, new Event('cancel', { cancelable: true }))
  expect(onClose).toHaveBeenCalledOnce()
})
