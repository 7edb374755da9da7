import { useEffect, useRef, type ReactNode } from 'react'
import { useLocation } from 'react-router'
import { LinkPanel } from '../../components/LinkPanel'
import { AboutSection, ComputerSection } from './ComputerAbout'
import { OlderMessagesSection, SafetySection } from './ImportsSafety'
import { BackupSection, StorageSection } from './BackupStorage'
import '../../styles/home-settings.css'
import './settings.css'

export const settingsSections = [
  { id: 'whatsapp', label: 'WhatsApp' },
  { id: 'backup', label: 'Backup' },
  { id: 'old-messages', label: 'Older messages' },
  { id: 'safety', label: 'Safety' },
  { id: 'storage', label: 'Storage' },
  { id: 'computer', label: 'This computer' },
  { id: 'about', label: 'About' },
] as const

/** How long after a change of the address's fragment its section is scrolled to. */
export const fragmentScrollDelayMs = 60

function Section({ id, heading, intro, children }: { id: string; heading: string; intro?: string; children: ReactNode }) {
  return (
    <section id={id} className="settings-section" aria-labelledby={id + '-h'}>
      <h2 id={id + '-h'}>{heading}</h2>
      {intro && <p className="section-intro">{intro}</p>}
      {children}
    </section>
  )
}

export function SettingsPage() {
  const { hash } = useLocation()
  const body = useRef<HTMLDivElement>(null)
  useEffect(() => {
    const id = decodeURIComponent(hash.replace(/^#/, ''))
    if (id === '') return
    // The sections fill in as their answers come; until the user scrolls
    // themselves, the section asked for stays at the top while they do.
    let pinned = false
    const unpin = () => (pinned = false)
    const t = window.setTimeout(() => {
      const reduce = typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches
      document.getElementById(id)?.scrollIntoView({ behavior: reduce ? 'auto' : 'smooth', block: 'start' })
      pinned = true
    }, fragmentScrollDelayMs)
    const grown = typeof ResizeObserver === 'function' ? new ResizeObserver(() => pinned && document.getElementById(id)?.scrollIntoView({ block: 'start' })) : null
    if (body.current) grown?.observe(body.current)
    const stops = ['wheel', 'touchstart', 'keydown', 'pointerdown'] as const
    stops.forEach((e) => window.addEventListener(e, unpin, { passive: true, capture: true }))
    return () => {
      window.clearTimeout(t)
      grown?.disconnect()
      stops.forEach((e) => window.removeEventListener(e, unpin, { capture: true }))
    }
  }, [hash])

  return (
    <div className="screen settings">
      <h1 className="screen-title">Settings and safety</h1>
      <p className="settings-lead">How the archive gets your messages, what’s still missing, and proof that nothing has changed.</p>
      <div className="settings-body">
        <nav className="settings-toc" aria-label="Contents">
          <ul>
            {settingsSections.map((s) => (
              <li key={s.id}>
                <a href={'#' + s.id} aria-current={hash === '#' + s.id ? 'location' : undefined}>
                  {s.label}
                </a>
              </li>
            ))}
          </ul>
        </nav>
        <div className="settings-sections" ref={body}>
          <Section
            id="whatsapp"
            heading="WhatsApp"
            intro="The archive is linked to your WhatsApp like WhatsApp Web is. It only reads; it never sends, marks messages as read or shows you as online."
          >
            <div className="card">
              <LinkPanel />
            </div>
          </Section>
          <Section
            id="backup"
            heading="Backup"
            intro="A spare copy of everything, on another drive, a USB drive or your Google Drive, in case this computer fails."
          >
            <BackupSection />
          </Section>
          <Section
            id="old-messages"
            heading="Older messages"
            intro="Linking only brings what’s sent from now on, plus some recent history. Everything older, with the photos still on your phone, comes from an iPhone backup. Chat exports work too, for single chats."
          >
            <OlderMessagesSection />
          </Section>
          <Section
            id="safety"
            heading="Safety"
            intro="Every message is written down before WhatsApp is told it arrived, and nothing saved is ever changed. Here you can check that, and see what’s missing."
          >
            <SafetySection />
          </Section>
          <Section id="storage" heading="Storage" intro="How much room the archive takes, and what takes it.">
            <StorageSection />
          </Section>
          <Section id="computer" heading="This computer">
            <ComputerSection />
          </Section>
          <Section id="about" heading="About">
            <AboutSection />
          </Section>
        </div>
      </div>
    </div>
  )
}
