import type { ReactNode } from 'react'
import { Link, useNavigate } from 'react-router'
import { Check, ChevronRight, CircleAlert, Images, Link2, MessageSquareWarning } from 'lucide-react'
import * as browse from '../../api/browse'
import * as care from '../../api/care'
import * as cases from '../../api/cases'
import { isPageAddress, pathTo } from '../../api/client'
import type { CaseSummary, HomeAnswer } from '../../api/types'
import { useAction } from '../../app/action'
import { useFinishedJobs, useStatus } from '../../app/status'
import { useToast } from '../../app/toasts'
import { ActivityRibbon, Avatar, ErrorBox, Sentence, SkeletonBar } from '../../components'
import { countOf, formatDate, formatNumber, isoDay, previewKindWord, relativeTime } from '../../lib/format'
import { useChangeCount, useFetch } from '../../lib/hooks'
import { caseCardShown, checksSentence, facts, headline, showSetup, todayWords } from './homeWords'
import { reachLines, StoppedNote } from '../../shell/Reach'
import { LinkPanel } from '../../components/LinkPanel'
import '../../styles/home-settings.css'

const attentionIcons = { check: Images, missing: CircleAlert, link: Link2 } as const
const attentionHints = { check: 'Answer them', missing: 'Bring them in' } as Record<string, string>

export function HomePage() {
  const { status, reach } = useStatus()
  const finished = useFinishedJobs()
  const saved = useChangeCount(status?.lastSaved)
  // The set-up steps follow the link: a code scanned shows its step done.
  const relinked = useChangeCount(status?.link.state)
  const home = useFetch(browse.home(), `${saved} ${finished} ${relinked}`)
  const summary = useFetch(cases.summary(), finished)
  const h = home.data
  const stopped = reach === 'stopped' && <StoppedNote />

  if (!h) {
    return (
      <div className="screen home">
        {stopped}
        {home.error ? (
          <>
            <h1 className="screen-title">Home</h1>
            <ErrorBox error={home.error} retry={home.reload} />
          </>
        ) : (
          <div className="home-head" aria-busy="true" aria-label="Loading">
            <SkeletonBar height={58} width="60%" />
            <SkeletonBar height={20} width="45%" />
            <SkeletonBar height={110} />
          </div>
        )}
      </div>
    )
  }

  return (
    <div className="screen home">
      {stopped}
      <Headline h={h} />
      {h.activity.length > 1 && <Activity h={h} />}
      <Attention items={h.attention} />
      {caseCardShown(summary.data) && <CasesCard s={summary.data} />}
      {showSetup(h.setup) && <Setup setup={h.setup} reload={home.reload} />}
      <RecentChats h={h} />
      {h.totals.messages > 0 && (
        <section className="home-facts" aria-label="Facts">
          <ul>
            {facts(h).map((f) => (
              <li key={f.to + f.text}>
                <Link to={f.to}>{f.text}</Link>
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  )
}

function Headline({ h }: { h: HomeAnswer }) {
  const { status, reach } = useStatus()
  const link = status?.link ?? h.link
  const words = headline(h)
  return (
    <header className="home-head">
      <h1>{words.heading}</h1>
      <p className="home-lead">{words.text}</p>
      {reach === 'ok' ? (
        <p className={'home-status tone-' + link.tone}>
          <span className="dot" aria-hidden="true" />
          <Link to="/settings#whatsapp">{link.label}</Link>
          {todayWords(link, h.today)}
        </p>
      ) : (
        <p className="home-status tone-bad">
          <span className="dot" aria-hidden="true" />
          {reachLines[reach].label}
        </p>
      )}
    </header>
  )
}

function Activity({ h }: { h: HomeAnswer }) {
  const navigate = useNavigate()
  const first = h.activity[0]![0]
  const last = h.activity[h.activity.length - 1]![0]
  return (
    <section className="home-ribbon">
      <ActivityRibbon
        days={h.activity}
        height={110}
        label={`Messages per day from ${formatDate(first)} to ${formatDate(last)}`}
        onPick={(day) => void navigate(`/search?from=${isoDay(day)}&to=${isoDay(day)}`)}
      />
    </section>
  )
}

function Attention({ items }: { items: HomeAnswer['attention'] }) {
  if (items.length === 0) return null
  return (
    <section className="home-section" aria-labelledby="home-attention">
      <h2 id="home-attention">Needs a look</h2>
      <ul className="attention-list">
        {items.map((a, i) => {
          const Icon = attentionIcons[a.kind] ?? CircleAlert
          return (
            <li key={i}>
              <Link to={isPageAddress(a.to) ? a.to : '/'} className={'attention kind-' + a.kind}>
                <Icon aria-hidden size={18} />
                <span className="attention-text">
                  <Sentence text={a.text} />
                </span>
                <span className="attention-hint">
                  {attentionHints[a.kind] ?? 'Fix it'}
                  <ChevronRight aria-hidden size={16} />
                </span>
              </Link>
            </li>
          )
        })}
      </ul>
    </section>
  )
}

function CasesCard({ s }: { s: CaseSummary }) {
  const checks = checksSentence(s)
  return (
    <section className="home-section" aria-labelledby="home-cases">
      <div className="section-head">
        <h2 id="home-cases">Complaints</h2>
        <Link to="/complaints">Open the analysis</Link>
      </div>
      <Link className="card cases-month" to={`/complaints?tab=cases&month=${encodeURIComponent(s.month)}`}>
        <span>
          <strong>{formatNumber(s.thisMonth)}</strong> so far this month · {formatNumber(s.lastMonth)} in all of last month
        </span>
        <span className="chips">
          {s.top.map((t) => (
            <span className="chip" key={t.name}>
              {t.name} <b>{formatNumber(t.n)}</b>
            </span>
          ))}
          {s.unsorted > 0 && <span className="chip">{countOf(s.unsorted, 'case')} not sorted yet</span>}
        </span>
      </Link>
      {checks && (
        <Link className="card cases-checks" to="/complaints?tab=checks">
          <MessageSquareWarning aria-hidden size={18} />
          <span>{checks}</span>
        </Link>
      )}
    </section>
  )
}

function Step({ n, title, done, children }: { n: number; title: string; done: boolean; children: ReactNode }) {
  return (
    <li className={'card step' + (done ? ' done' : '')}>
      <div className="step-head">
        <span className="step-mark" aria-hidden="true">
          {done ? <Check size={16} /> : n}
        </span>
        <h3>
          {title}
          {done && <span className="visually-hidden"> (done)</span>}
        </h3>
      </div>
      {children}
    </li>
  )
}

function Setup({ setup, reload }: { setup: HomeAnswer['setup']; reload: () => void }) {
  const toast = useToast()
  const { run, busy } = useAction()
  const startAtLogin = () =>
    run(async () => {
      await care.saveSettings({ autostart: true })
      toast({ text: 'Pellistan will start when you log in.' })
      reload()
    })
  return (
    <section className="home-section" aria-labelledby="home-setup">
      <h2 id="home-setup">Getting everything in</h2>
      <p className="faint">Three steps, once.</p>
      <ol className="steps">
        <Step n={1} title="Link WhatsApp" done={setup.linked}>
          {setup.linked ? (
            <p>Done. New messages are saved as they arrive, along with the photos, videos and voice messages in them.</p>
          ) : (
            <>
              <p>Scan the code with your phone, the same way you would link WhatsApp on a computer. From then on every message is saved here.</p>
              <LinkPanel compact />
            </>
          )}
        </Step>
        <Step n={2} title="Bring in your older messages" done={setup.backupImported}>
          {setup.backupImported ? (
            <p>Done. Your iPhone backup is in, with the photos and files that were still on the phone.</p>
          ) : setup.backupsFound > 0 ? (
            <>
              <p>
                {countOf(setup.backupsFound, 'iPhone backup')} found on this computer. Bringing one in adds every chat from before you linked,
                with the photos and files that are still on the phone.
              </p>
              <Link className="button primary" to="/settings#old-messages">
                Choose a backup
              </Link>
            </>
          ) : (
            <>
              <p>
                Make an encrypted backup of your iPhone with idevicebackup2 (Debian’s libimobiledevice-utils; connect the cable once), into
                ~/.local/share/MobileSync/Backup, where Pellistan looks. It adds every chat from before you linked, with the photos.
              </p>
              <Link className="button" to="/settings#old-messages">
                How to do it
              </Link>
            </>
          )}
        </Step>
        {setup.autostart !== undefined && (
          <Step n={3} title="Keep it running" done={setup.autostart}>
            {setup.autostart ? (
              <p>Done. Pellistan starts when you log in and sits quietly in the tray, so nothing is missed.</p>
            ) : (
              <>
                <p>Let Pellistan start when you log in, so it keeps saving even after a restart.</p>
                <button type="button" className="button primary" disabled={busy} onClick={() => void startAtLogin()}>
                  Start when you log in
                </button>
              </>
            )}
          </Step>
        )}
      </ol>
    </section>
  )
}

function RecentChats({ h }: { h: HomeAnswer }) {
  if (h.recent.length === 0) return null
  const now = Date.now()
  return (
    <section className="home-section" aria-labelledby="home-recent">
      <div className="section-head">
        <h2 id="home-recent">Recent chats</h2>
        <Link to="/chats">All {formatNumber(h.totals.chats)} chats</Link>
      </div>
      <ul className="recent-list">
        {h.recent.map((c) => {
          const last = c.last
          const who = last ? (last.me ? 'You' : last.who.name) : ''
          const what = last ? last.text || last.caption || (last.media || last.kind !== 'text' ? `sent a ${previewKindWord(last.kind)}` : '') : ''
          return (
            <li key={c.id}>
              <Link className="recent-row" to={pathTo('/chats', c.id)}>
                <Avatar person={{ name: c.name, color: last?.who.color }} group={c.group} />
                <span className="recent-main">
                  <span className="recent-top">
                    <strong className="recent-name">{c.name}</strong>
                    <span className="faint">{relativeTime(c.to, now)}</span>
                  </span>
                  <span className="recent-last">
                    {c.group && who ? `${who}: ` : ''}
                    {what}
                  </span>
                </span>
              </Link>
            </li>
          )
        })}
      </ul>
    </section>
  )
}
