import { useCallback, useEffect, useRef, useState, type CSSProperties } from 'react'
import { useLocation } from 'react-router'
import { useStatus } from '../app/status'
import { storageKeys, storedValue } from '../lib/storage'
import { PageErrorBoundary } from './PageErrorBoundary'
import { Rail, railDefaultWidth, railLimits } from './Rail'
import { LockedOut } from './Reach'
import { AppRoutes } from './routes'
import { SearchBox } from './SearchBox'
import { VideoCodeScanner } from '../scanner/VideoCodeScanner'

function storedRailWidth(): number {
  const n = Number(storedValue.get(storageKeys.railWidth))
  return Number.isFinite(n) && n >= railLimits.min && n <= railLimits.max ? Math.round(n) : railDefaultWidth
}

function typingIn(el: Element | null): boolean {
  if (!(el instanceof HTMLElement)) return false
  return el.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName)
}

/** The frame around every screen: the rail, the search box, the page area. */
export function Shell() {
  const location = useLocation()
  const [folded, setFolded] = useState(() => storedValue.get(storageKeys.rail) === 'mini')
  const [width, setWidth] = useState(storedRailWidth)
  const page = useRef<HTMLDivElement>(null)
  const { reach } = useStatus()
  // Back after a stop, every screen asks again for what it couldn't get meanwhile.
  const [comebacks, setComebacks] = useState(0)
  const wasStopped = useRef(false)
  useEffect(() => {
    if (reach === 'stopped') wasStopped.current = true
    else if (reach === 'ok' && wasStopped.current) {
      wasStopped.current = false
      setComebacks((n) => n + 1)
    }
  }, [reach])

  const fold = useCallback((f: boolean) => {
    setFolded(f)
    storedValue.set(storageKeys.rail, f ? 'mini' : 'full')
  }, [])
  const resize = useCallback((w: number) => {
    setWidth(w)
    storedValue.set(storageKeys.railWidth, String(w))
  }, [])

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 'b' || e.key === 'B')) {
        e.preventDefault()
        setFolded((f) => {
          storedValue.set(storageKeys.rail, f ? 'full' : 'mini')
          return !f
        })
      } else if (e.key === '/' && !e.ctrlKey && !e.metaKey && !e.altKey && !typingIn(document.activeElement)) {
        const field = document.getElementById('global-search')
        if (field) {
          e.preventDefault()
          field.focus()
        }
      }
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [])

  // A new address starts at the top, except inside the chats and at a fragment.
  useEffect(() => {
    if (location.pathname.startsWith('/chats') || location.hash !== '') return
    page.current?.scrollTo(0, 0)
  }, [location.pathname, location.search, location.hash])

  const style = { '--rail-w': `${folded ? 72 : width}px` } as CSSProperties
  return (
    <div className={'app' + (folded ? ' rail-mini' : '')} style={style}>
      <a
        className="skip-link"
        href="#page"
        onClick={(e) => {
          e.preventDefault()
          page.current?.focus()
        }}
      >
        Skip to the page
      </a>
      <Rail folded={folded} width={width} onFold={fold} onWidth={resize} />
      <div className="main">
        <header className="top-bar">
          <SearchBox />
        </header>
        <main className="page" id="page" tabIndex={-1} ref={page}>
          {/* Moving between chats keeps the chat list; every other address starts afresh. */}
          {reach === 'locked' ? (
            <LockedOut />
          ) : (
            <PageErrorBoundary key={(location.pathname.startsWith('/chats/') ? '/chats' : location.pathname) + '#' + comebacks}>
              <AppRoutes />
            </PageErrorBoundary>
          )}
        </main>
      </div>
      <VideoCodeScanner />
    </div>
  )
}
