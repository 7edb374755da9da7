import { afterEach, describe, expect, test, vi } from 'vitest'
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { MemoryRouter } from 'react-router'
import type { ChatInfo } from '../../api/types'
import { ToastProvider } from '../../app/toasts'
import { SaveCopyDialog } from '../../components/SaveCopyDialog'
import { ChatMenu, type MenuChat } from './ChatMenu'
import { HistoryNote } from './ChatNotes'

afterEach(() => {
  cleanup()
  vi.unstubAllGlobals()
})

function answering(status = 200, body: unknown = {}) {
  const calls: { url: string; body: unknown }[] = []
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init?: RequestInit) => {
      calls.push({ url, body: init?.body ? JSON.parse(String(init.body)) : undefined })
      return new Response(JSON.stringify(body), { status })
    }),
  )
  return calls
}

/** The toast whose whole text is text (the chat's name inside it stands apart, in an element of its own). */
const toastSaying = (text: string) => screen.getByText((_, el) => !!el?.classList.contains('toast-text') && el.textContent === text)

function menu(chat: Partial<MenuChat> = {}, extra: { onChanged?: () => void; onClose?: () => void } = {}) {
  const full: MenuChat = { id: 'c@g.us', name: 'Service team', keep: 'full', ...chat }
  const onClose = extra.onClose ?? vi.fn()
  render(
    <MemoryRouter>
      <ToastProvider>
        <ChatMenu chat={full} at={{ x: 600, y: 100 }} onClose={onClose} onChanged={extra.onChanged ?? vi.fn()} />
      </ToastProvider>
    </MemoryRouter>,
  )
  return { onClose }
}

const items = () => [...document.querySelectorAll<HTMLElement>('[role^="menuitem"]')]

describe('the chat menu', () => {
  test('the first item has the focus and the arrows wrap', () => {
    menu()
    const list = items()
    expect(document.activeElement).toBe(list[0])
    fireEvent.keyDown(list[0]!, { key: 'ArrowUp' })
    expect(document.activeElement).toBe(list[list.length - 1])
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' })
    expect(document.activeElement).toBe(list[0])
  })

  test('Escape and a press outside close it', () => {
    const { onClose } = menu()
    fireEvent.keyDown(items()[0]!, { key: 'Escape' })
    expect(onClose).toHaveBeenCalledTimes(1)
    fireEvent.pointerDown(document.body)
    expect(onClose).toHaveBeenCalledTimes(2)
  })

  test.each([
    ['tracked', { keep: 'full' } as const, ['Stop tracking', 'Pin to the top', 'Photos and files from this chat', 'About this chat']],
    ['not tracked, pinned', { keep: 'latest', pinned: true } as const, ['Track this chat', 'Unpin', 'About this chat']],
  ])('items of a %s chat', (_, chat, want) => {
    menu(chat)
    expect(screen.getAllByRole('menuitem').map((b) => b.firstChild?.textContent)).toEqual(want)
  })

  test('a chat set aside as ignore has Other checked, and choosing it again clears the role', async () => {
    const calls = answering()
    const onChanged = vi.fn()
    menu({ role: 'ignore' }, { onChanged })
    const radios = screen.getAllByRole('menuitemradio')
    expect(radios.map((r) => r.getAttribute('aria-checked'))).toEqual(['false', 'false', 'true'])
    await act(async () => fireEvent.click(radios[2]!))
    expect(calls).toEqual([{ url: '/api/chat/role', body: { id: 'c@g.us', role: '' } }])
    expect(toastSaying('“Service team” isn\'t marked any more.')).toBeTruthy()
    expect(onChanged).toHaveBeenCalled()
  })

  test('choosing another role sets it and says what it means', async () => {
    const calls = answering()
    menu({ role: 'complaints' })
    await act(async () => fireEvent.click(screen.getAllByRole('menuitemradio')[1]!))
    expect(calls[0]!.body).toEqual({ id: 'c@g.us', role: 'tests' })
    expect(toastSaying('“Service team” is marked test reports. Its posts are shown on Test reports, not counted as complaints.')).toBeTruthy()
  })

  test('a refused action shows the server’s words as a bad toast and changes nothing', async () => {
    answering(409, { error: 'Track this chat first.' })
    const onChanged = vi.fn()
    menu({ keep: 'latest' }, { onChanged })
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: /Pin to the top/ })))
    expect(screen.getByText('Track this chat first.').closest('.toast')?.className).toMatch(/bad/)
    expect(onChanged).not.toHaveBeenCalled()
  })

  test('pinning gives no toast', async () => {
    answering()
    menu()
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: /Pin to the top/ })))
    expect(document.querySelector('.toast')).toBeNull()
  })
})

function note(chat: Partial<ChatInfo>) {
  const full = { id: 'c', held: { history: 0, backup: 0 }, ...chat } as ChatInfo
  render(
    <MemoryRouter>
      <ToastProvider>
        <HistoryNote chat={full} onAsked={vi.fn()} />
      </ToastProvider>
    </MemoryRouter>,
  )
}

describe('the history note', () => {
  const history = (state: string) => ({ state, mode: 'any', got: 0, oldest: 0, requests: 0 })
  test.each([
    ['nothing to say: absent', {}, null, false],
    ['a backup holds more', { held: { history: 0, backup: 2 } }, '2 older messages are in your iPhone backup: bring the backup in again to add them, with the photos.', false],
    ['one in a backup', { held: { history: 0, backup: 1 }, history: history('done') }, '1 older message is in your iPhone backup: bring the backup in again to add it, with the photos.', false],
    [
      'off: the button and the backup hint',
      { history: history('off') },
      'Asking your phone for older messages is turned off in Settings.Get older messages nowQuicker, and with the photos: bring in your iPhone backup.',
      true,
    ],
  ])('%s', (_, chat, text, button) => {
    note(chat)
    const el = document.querySelector('.history-note')
    expect(el?.textContent ?? null).toBe(text)
    expect(screen.queryByRole('button', { name: 'Get older messages now' }) !== null).toBe(button)
  })
})

describe('the Save-a-copy dialog', () => {
  test('starts from the caller’s dates, focuses the first choice, and closes on Escape and on the backdrop', () => {
    const onClose = vi.fn()
    render(<SaveCopyDialog open params={{ q: 'fridge', from: '2024-01-01', to: '2024-02-01' }} what="messages about “fridge”" onClose={onClose} />)
    expect(screen.getByRole('dialog', { name: 'Save a copy of messages about “fridge”' })).toBeTruthy()
    expect(document.activeElement).toBe(screen.getByRole('radio', { name: /A page you can open anywhere/ }))
    expect((screen.getByLabelText('From (optional)') as HTMLInputElement).value).toBe('2024-01-01')
    fireEvent.change(screen.getByLabelText('From (optional)'), { target: { value: '' } })
    fireEvent.click(screen.getByRole('radio', { name: /A spreadsheet/ }))
    expect(screen.getByRole('link', { name: 'Save' }).getAttribute('href')).toBe('/export?q=fridge&to=2024-02-01&format=csv&title=messages+about+%E2%80%9Cfridge%E2%80%9D')
    // Escape reaches a modal dialog as its cancel event.
    fireEvent(screen.getByRole('dialog'), new Event('cancel', { cancelable: true }))
    expect(onClose).toHaveBeenCalledTimes(1)
    // A press on the backdrop reaches the dialog itself, outside its box.
    const box = screen.getByRole('dialog').getBoundingClientRect()
    fireEvent.pointerDown(screen.getByRole('dialog'), { clientX: box.left - 20, clientY: box.top - 20 })
    expect(onClose).toHaveBeenCalledTimes(2)
    fireEvent.pointerDown(screen.getByRole('radio', { name: /A spreadsheet/ }))
    expect(onClose).toHaveBeenCalledTimes(2)
  })

  test('Save closes it shortly after, even when the caller draws again in between with a new onClose', () => {
    vi.useFakeTimers()
    try {
      const first = vi.fn()
      const second = vi.fn()
      const { rerender } = render(<SaveCopyDialog open params={{ chat: 'g@g.us' }} what="Night shift" onClose={first} />)
      const save = screen.getByRole('link', { name: 'Save' })
      save.addEventListener('click', (e) => e.preventDefault())
      fireEvent.click(save)
      rerender(<SaveCopyDialog open params={{ chat: 'g@g.us' }} what="Night shift" onClose={second} />)
      act(() => {
        vi.runAllTimers()
      })
      expect(first).not.toHaveBeenCalled()
      expect(second).toHaveBeenCalledTimes(1)
    } finally {
      vi.useRealTimers()
    }
  })
})
