import { useEffect, useRef, useState } from 'react'
import { Link, NavLink, useLocation } from 'react-router'
import {
  Barcode,
  CircleHelp,
  ClipboardList,
  Ellipsis,
  FlaskConical,
  House,
  Images,
  Link2,
  MessageSquareMore,
  MessagesSquare,
  Moon,
  PanelLeftClose,
  PanelLeftOpen,
  Search,
  Settings,
  Sun,
  Users,
  type LucideIcon,
} from 'lucide-react'
import { useStatus } from '../app/status'
import { useTheme } from '../app/theme'
import { PaneSplitter } from '../components/PaneSplitter'
import { formatBytes, formatNumber } from '../lib/format'
import { tagline } from '../lib/words'
import { reachLines } from './Reach'

interface NavEntry {
  label: string
  to: string
  icon: LucideIcon
  end?: boolean
  badge?: 'toCheck'
  /** On the phone's bottom bar; the others are under "More" there. */
  bar?: boolean
}

export const navEntries: NavEntry[] = [
  { label: 'Home', to: '/', icon: House, end: true, bar: true },
  { label: 'Chats', to: '/chats', icon: MessagesSquare, bar: true },
  { label: 'Complaints', to: '/complaints', icon: ClipboardList, bar: true },
  { label: 'Test reports', to: '/tests', icon: FlaskConical },
  { label: 'Other chats', to: '/other', icon: MessageSquareMore },
  { label: 'People', to: '/people', icon: Users },
  { label: 'Photos & files', to: '/photos', icon: Images, bar: true },
  { label: 'Units & SRs', to: '/units', icon: Barcode },
  { label: 'Match photos', to: '/check', icon: Link2, badge: 'toCheck' },
  { label: 'Search', to: '/search', icon: Search, bar: true },
]

/** The phone's "More": every entry the bottom bar leaves out, with Settings, Help and the theme. */
function MorePanel({ toCheck }: { toCheck: number }) {
  const [open, setOpen] = useState(false)
  const theme = useTheme()
  const box = useRef<HTMLDivElement>(null)
  const button = useRef<HTMLButtonElement>(null)
  const location = useLocation()
  useEffect(() => setOpen(false), [location.pathname])
  useEffect(() => {
    if (!open) return
    box.current?.querySelector<HTMLElement>('a, button')?.focus()
    const onDown = (e: PointerEvent) => {
      if (!box.current?.contains(e.target as Node) && !button.current?.contains(e.target as Node)) setOpen(false)
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return
      setOpen(false)
      button.current?.focus()
    }
    document.addEventListener('pointerdown', onDown, true)
    document.addEventListener('keydown', onKey)
    return () => {
      document.removeEventListener('pointerdown', onDown, true)
      document.removeEventListener('keydown', onKey)
    }
  }, [open])
  const more = [
    ...navEntries.filter((e) => !e.bar),
    { label: 'Settings', to: '/settings', icon: Settings },
    { label: 'Help', to: '/help', icon: CircleHelp },
  ]
  return (
    <li className="nav-more">
      <button type="button" ref={button} className="nav-entry" aria-expanded={open} aria-controls="rail-more" onClick={() => setOpen(!open)} title="More">
        <Ellipsis aria-hidden size={20} />
        <span className="nav-more-label">More{toCheck > 0 ? ` (${formatNumber(toCheck)} to check)` : ''}</span>
        {toCheck > 0 && (
          <span className="badge" aria-hidden="true">
            {formatNumber(toCheck)}
          </span>
        )}
      </button>
      {open && (
        <div className="rail-more" id="rail-more" ref={box}>
          <ul>
            {more.map((e) => (
              <li key={e.to}>
                <NavLink to={e.to} className="rail-more-entry">
                  <e.icon aria-hidden size={18} />
                  {e.label}
                  {'badge' in e && e.badge === 'toCheck' && toCheck > 0 && <span className="badge">{formatNumber(toCheck)}</span>}
                </NavLink>
              </li>
            ))}
            <li>
              <button type="button" className="rail-more-entry" onClick={theme.toggle}>
                {theme.dark ? <Sun aria-hidden size={18} /> : <Moon aria-hidden size={18} />}
                {theme.dark ? 'Light pages' : 'Dark pages'}
              </button>
            </li>
          </ul>
        </div>
      )}
    </li>
  )
}

export const railLimits = { min: 190, max: 340, foldBelow: 150 } as const
export const railDefaultWidth = 232

function LiveLine() {
  const { status, reach } = useStatus()
  const link = status?.link
  let extra = ''
  if (link && link.tone === 'ok' && (link.savedThisRun ?? 0) > 0) extra = `${formatNumber(link.savedThisRun ?? 0)} saved since start`
  else if (link && link.tone === 'wait' && link.state === 'needs_pairing') extra = 'Scan the code to start saving'
  let label = link?.label ?? 'Connecting to the archive'
  let tone = link?.tone ?? 'wait'
  let title = label
  // The last answer says what the program did while it ran, not what it does now.
  if (reach !== 'ok') {
    ;({ label, extra, title } = reachLines[reach])
    tone = 'bad'
  }
  return (
    <Link className={'live-line tone-' + tone} to="/settings#whatsapp" title={title}>
      <span className={'dot' + (tone === 'ok' ? ' breathing' : '')} aria-hidden="true" />
      <span className="rail-text">
        <span className="live-label">{label}</span>
        {extra && <span className="live-extra">{extra}</span>}
      </span>
    </Link>
  )
}

function DiskLine() {
  const { status } = useStatus()
  const disk = status?.disk
  if (!disk || !(disk.total > 0)) return null
  return (
    <Link
      className={'disk-line tone-' + disk.tone}
      to="/settings#storage"
      title={`Pellistan uses ${formatBytes(disk.used)}; ${formatBytes(disk.free)} free on this drive`}
    >
      <span className="rail-text">
        {formatBytes(disk.used)} used · {formatBytes(disk.free)} free
      </span>
    </Link>
  )
}

export interface RailProps {
  folded: boolean
  width: number
  onFold: (folded: boolean) => void
  onWidth: (w: number) => void
}

export function Rail({ folded, width, onFold, onWidth }: RailProps) {
  const { status } = useStatus()
  const theme = useTheme()
  const foldTitle = folded ? 'Show the side bar (Ctrl+B)' : 'Fold the side bar (Ctrl+B)'
  return (
    <nav className={'rail' + (folded ? ' mini' : '')} aria-label="Pellistan">
      <Link className="brand" to="/" title={`Pellistan: ${tagline.toLowerCase()}`}>
        <img src="/icon.svg" alt="" width={32} height={32} />
        <span className="rail-text">
          <span className="brand-name">Pellistan</span>
          <span className="brand-tagline">{tagline}</span>
        </span>
      </Link>
      <ul className="nav-list">
        {navEntries.map((e) => {
          const n = e.badge === 'toCheck' ? (status?.toCheck ?? 0) : 0
          return (
            <li key={e.to} className={e.bar ? undefined : 'nav-off-bar'}>
              <NavLink to={e.to} end={e.end} title={e.label} className="nav-entry">
                <e.icon aria-hidden size={20} />
                <span className="rail-text">{e.label}</span>
                {n > 0 && (
                  <span className="badge" aria-label={`${formatNumber(n)} to check`}>
                    {formatNumber(n)}
                  </span>
                )}
              </NavLink>
            </li>
          )
        })}
        <MorePanel toCheck={status?.toCheck ?? 0} />
      </ul>
      <div className="rail-foot">
        <LiveLine />
        <DiskLine />
      </div>
      <div className="rail-tools">
        <NavLink to="/settings" title="Settings and safety" className="tool">
          <Settings aria-hidden size={20} />
          <span className="rail-text">Settings</span>
        </NavLink>
        <NavLink to="/help" title="Help" className="tool">
          <CircleHelp aria-hidden size={20} />
          <span className="rail-text">Help</span>
        </NavLink>
        <button type="button" className="tool fold-button" title={foldTitle} aria-label={folded ? 'Show the side bar' : 'Fold the side bar'} onClick={() => onFold(!folded)}>
          {folded ? <PanelLeftOpen aria-hidden size={20} /> : <PanelLeftClose aria-hidden size={20} />}
        </button>
        <button type="button" className="tool" title={theme.dark ? 'Light pages' : 'Dark pages'} aria-label="Switch light or dark" onClick={theme.toggle}>
          {theme.dark ? <Sun aria-hidden size={20} /> : <Moon aria-hidden size={20} />}
        </button>
      </div>
      <PaneSplitter className="rail-splitter" label="Side bar" width={width} folded={folded} {...railLimits} onWidth={onWidth} onFold={onFold} />
    </nav>
  )
}
