import { useCallback, useEffect, useState, type CSSProperties } from 'react'
import './chats.css'
import { useNavigate, useParams } from 'react-router'
import { MessagesSquare } from 'lucide-react'
import * as browse from '../../api/browse'
import { pathTo } from '../../api/client'
import type { ChatRow } from '../../api/types'
import { useStatus } from '../../app/status'
import { EmptyState, PaneSplitter } from '../../components'
import { useChangeCount, useFetch } from '../../lib/hooks'
import { storageKeys, storedValue } from '../../lib/storage'
import { ChatList } from './ChatList'
import { ChatMenu, type MenuChat } from './ChatMenu'
import { MessageView } from './MessageView'
import { useWindowWidth } from './useWindowWidth'

export const listLimits = { min: 240, max: 600, foldBelow: 180 } as const

function storedListWidth(): number | null {
  const raw = storedValue.get(storageKeys.listWidth)
  if (raw === null) return null
  const n = Number(raw)
  return Number.isFinite(n) && n > 0 ? n : null
}

/** Whether an overlay that Escape should close first is open. */
function overlayOpen(): boolean {
  return document.querySelector('.chat-menu, .drawer, dialog[open]') !== null
}

/** The Chats screen: the list at the left, the open chat at the right. */
export function ChatsPage() {
  const { id } = useParams()
  const navigate = useNavigate()
  const { status } = useStatus()
  const width = useWindowWidth()
  const phone = width <= 760
  const list = useFetch(browse.chats(), useChangeCount(status?.lastSaved))
  const [stored, setStored] = useState(storedListWidth)
  const [focus, setFocus] = useState(() => storedValue.get(storageKeys.focus) === '1')
  const [panel, setPanel] = useState(false)
  const [menu, setMenu] = useState<{ chat: MenuChat; x: number; y: number } | null>(null)
  const [chatRound, setChatRound] = useState(0)

  // A wide window opens the first chat in place of the bare list, without a new history entry.
  const first = list.data?.[0]?.id
  useEffect(() => {
    if (id === undefined && first !== undefined && !phone) void navigate(pathTo('/chats', first), { replace: true })
  }, [id, first, phone, navigate])

  const setFocusMode = useCallback((on: boolean) => {
    setFocus(on)
    storedValue.set(storageKeys.focus, on ? '1' : '0')
  }, [])
  const resize = useCallback((w: number) => {
    setStored(w)
    storedValue.set(storageKeys.listWidth, String(w))
  }, [])

  const open = id !== undefined
  useEffect(() => {
    if (!open || !focus) return
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !e.defaultPrevented && !overlayOpen()) setFocusMode(false)
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [open, focus, setFocusMode])

  const onMenu = useCallback((chat: ChatRow, x: number, y: number) => setMenu({ chat, x, y }), [])
  const closeMenu = useCallback(() => setMenu(null), [])
  const changed = useCallback(() => {
    list.reload()
    setChatRound((n) => n + 1)
  }, [list])

  const listWidth = stored ?? 340
  const className =
    'chats' + (open ? ' open' : '') + (open && focus ? ' focus' : '') + (panel ? ' side-open' : '') + (stored === null ? ' unsized' : '')
  const style = { '--list-user': `${listWidth}px` } as CSSProperties

  return (
    <div className={className} style={style}>
      <ChatList chats={list.data} error={list.error} loading={list.loading} retry={list.reload} openId={id} onMenu={onMenu} />
      {open && !phone && (
        <PaneSplitter
          label="Chat list"
          className="chats-splitter"
          width={listWidth}
          folded={focus}
          {...listLimits}
          onWidth={resize}
          onFold={setFocusMode}
        />
      )}
      <div className="chat-side">
        {open ? (
          <MessageView key={id} id={id} round={chatRound} onChanged={changed} onPanel={setPanel} />
        ) : (
          <EmptyState icon={MessagesSquare} heading="Choose a chat">
            <p>Pick one on the left to read it from the start or jump to any day.</p>
          </EmptyState>
        )}
      </div>
      {menu && <ChatMenu chat={menu.chat} at={{ x: menu.x, y: menu.y }} onClose={closeMenu} onChanged={changed} />}
    </div>
  )
}
