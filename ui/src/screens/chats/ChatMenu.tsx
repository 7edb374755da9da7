import { useEffect, useLayoutEffect, useRef, type KeyboardEvent } from 'react'
import { createPortal } from 'react-dom'
import { useNavigate } from 'react-router'
import { Check } from 'lucide-react'
import * as browse from '../../api/browse'
import { pathTo } from '../../api/client'
import type { ChatRole, KeepMode } from '../../api/types'
import { useAction } from '../../app/action'
import { useToast } from '../../app/toasts'
import { useFocusReturn } from '../../lib/hooks'
import { menuPlacement } from './rules'

export interface MenuChat {
  id: string
  name: string
  keep: KeepMode
  pinned?: boolean
  role?: ChatRole
}

const roleItems = [
  { role: 'complaints', label: 'Complaints', note: 'Its complaint forms are counted on Complaints.' },
  { role: 'tests', label: 'Test reports', note: 'Its posts are shown on Test reports, not counted as complaints.' },
  { role: 'other', label: 'Other', note: 'Its posts are shown on Other chats, not counted as complaints.' },
] as const

export const trackedToast = (name: string) => `Tracking “${name}”: its messages, photos and older history are being saved.`

/** Sets whether a chat is kept in full, with the toasts of both ways. */
export function useKeep() {
  const toast = useToast()
  const { run } = useAction()
  return (chat: { id: string; name: string }, mode: KeepMode): Promise<boolean> =>
    run(async () => {
      await browse.keepChat(chat.id, mode)
      toast({
        text:
          mode === 'full'
            ? trackedToast(chat.name)
            : `Stopped tracking “${chat.name}”. What's saved stays, but it's hidden and nothing new is shown until you track it again.`,
      })
    })
}

export interface ChatMenuProps {
  chat: MenuChat
  at: { x: number; y: number }
  /** Opened from the chat's own header: offers "Save a copy" and opens the information panel in place. */
  fromHeader?: boolean
  onClose: () => void
  onChanged: () => void
  onSaveCopy?: () => void
  onAbout?: () => void
}

/** The chat's actions, placed at a point and kept inside the window. */
export function ChatMenu({ chat, at, fromHeader = false, onClose, onChanged, onSaveCopy, onAbout }: ChatMenuProps) {
  const box = useRef<HTMLDivElement>(null)
  const navigate = useNavigate()
  const toast = useToast()
  const keep = useKeep()
  const tracked = chat.keep === 'full'
  const checkedRole = chat.role === 'ignore' ? 'other' : chat.role
  const place = menuPlacement(at.x, at.y, window.innerWidth, window.innerHeight)

  // The first item takes the focus; closing gives it back to what opened the menu.
  useFocusReturn(box)
  useLayoutEffect(() => {
    box.current?.querySelector<HTMLElement>('[role^="menuitem"]')?.focus()
  }, [])

  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onClose()
    }
    document.addEventListener('pointerdown', onDown, true)
    return () => document.removeEventListener('pointerdown', onDown, true)
  }, [onClose])

  const act = (f: () => unknown) => () => {
    onClose()
    void f()
  }
  const { run } = useAction()
  const post = (send: () => Promise<unknown>, text?: string) =>
    run(async () => {
      await send()
      if (text) toast({ text })
      onChanged()
    })

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'Escape') {
      e.preventDefault()
      e.stopPropagation()
      onClose()
      return
    }
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return
    e.preventDefault()
    const items = [...(box.current?.querySelectorAll<HTMLElement>('[role^="menuitem"]') ?? [])]
    const i = items.indexOf(document.activeElement as HTMLElement)
    const n = items.length
    const next = e.key === 'ArrowDown' ? (i + 1) % n : (i - 1 + n) % n
    items[next]?.focus()
  }

  return createPortal(
    <div
      ref={box}
      className="chat-menu"
      role="menu"
      aria-label={'More for ' + chat.name}
      style={{ left: place.left, top: place.top }}
      onKeyDown={onKeyDown}
    >
      {tracked ? (
        <button type="button" role="menuitem" onClick={act(async () => {
          if (await keep(chat, 'latest')) onChanged()
        })}>
          Stop tracking<small>Keeps what's saved, hidden. No new messages or photos are shown.</small>
        </button>
      ) : (
        <button type="button" role="menuitem" onClick={act(async () => {
          if (await keep(chat, 'full')) onChanged()
        })}>
          Track this chat<small>Saves its messages, photos and files, and brings in its older history.</small>
        </button>
      )}
      <button type="button" role="menuitem" onClick={act(() => post(() => browse.pinChat(chat.id, !chat.pinned)))}>
        {chat.pinned ? 'Unpin' : 'Pin to the top'}
      </button>
      {tracked && (
        <button type="button" role="menuitem" onClick={act(() => navigate('/photos?chats=' + encodeURIComponent(chat.id)))}>
          Photos and files from this chat
        </button>
      )}
      {tracked && fromHeader && onSaveCopy && (
        <button type="button" role="menuitem" onClick={act(onSaveCopy)}>
          Save a copy
        </button>
      )}
      <button
        type="button"
        role="menuitem"
        onClick={act(() => (fromHeader && onAbout ? onAbout() : navigate(pathTo('/chats', chat.id) + '?about=1')))}
      >
        About this chat
      </button>
      <div className="chat-menu-rule" role="separator" />
      <div className="chat-menu-head" id={'role-head-' + chat.id} aria-hidden="true">
        What this chat is for
      </div>
      <div role="group" aria-label="What this chat is for">
        {roleItems.map((r) => {
          const checked = checkedRole === r.role
          return (
            <button
              key={r.role}
              type="button"
              role="menuitemradio"
              aria-checked={checked}
              onClick={act(() =>
                checked
                  ? post(() => browse.markChat(chat.id, ''), `“${chat.name}” isn't marked any more.`)
                  : post(() => browse.markChat(chat.id, r.role), `“${chat.name}” is marked ${r.label.toLowerCase()}. ${r.note}`),
              )}
            >
              <span className="chat-menu-check" aria-hidden="true">
                {checked && <Check size={14} />}
              </span>
              {r.label}
              <small>{r.note}</small>
            </button>
          )
        })}
      </div>
    </div>,
    document.body,
  )
}
