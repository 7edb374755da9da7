import { useId, useRef, useState, type DragEvent, type KeyboardEvent } from 'react'
import { CircleAlert, CircleCheck, LoaderCircle, Upload } from 'lucide-react'
import * as care from '../../api/care'
import type { HealthAnswer, ImportsAnswer, MissingRow } from '../../api/types'
import { useAction } from '../../app/action'
import { useFinishedJobs, useStatus } from '../../app/status'
import { useToast } from '../../app/toasts'
import { ErrorBox, FailureText, SkeletonRows } from '../../components'
import { failedBecause, failureWords, withDetails, type FailureWords } from '../../lib/failure'
import { countOf, formatDate, formatNumber, formatTime, relativeTime } from '../../lib/format'
import { useFetch } from '../../lib/hooks'
import { JobRow } from './JobRow'

/** The toast after an upload of chat exports starts. */
export function bringingInText(names: readonly string[]): string {
  return `Bringing in ${names.length === 1 ? names[0] : countOf(names.length, 'file')}.`
}

/** The words of a found backup's line. */
export function backupLine(b: ImportsAnswer['backups'][number], now = Date.now()): string {
  let s = `Backed up ${formatDate(b.date)} ${formatTime(b.date)}`
  if (b.encrypted) s += ' · protected with a password'
  if (b.imported) s += ` · brought in ${relativeTime(b.imported, now)}`
  return s
}

export function lastFailureWords(f: NonNullable<ImportsAnswer['lastFailure']>): FailureWords {
  const w = failureWords(f.error)
  return withDetails(`${f.title} didn’t finish (${formatDate(f.at)} ${formatTime(f.at)}): ${w.text} Anything saved before it stopped is kept; trying again carries on from there.`, w.details)
}

const dateChoices = [
  { value: '', label: 'Work them out (says so when it can’t)' },
  { value: 'dmy', label: 'Day first: 03/11 is 3 November' },
  { value: 'mdy', label: 'Month first: 03/11 is 11 March' },
] as const

const exportKinds = ['.zip', '.txt', '.md']

/** iPhone backups and chat exports: bringing them in and what came in before. */
export function OlderMessagesSection() {
  const finished = useFinishedJobs()
  const { status, refresh } = useStatus()
  const imports = useFetch(care.imports(), finished)
  const toast = useToast()
  const [passwords, setPasswords] = useState<Record<string, string>>({})
  const bringing = useAction<string>()
  const starting = bringing.running ?? null
  const uploads = useAction()
  const uploading = uploads.busy
  const dismissing = useAction()
  const [dates, setDates] = useState('')
  const [over, setOver] = useState(false)
  const chooser = useRef<HTMLInputElement>(null)
  const datesName = useId()
  const jobs = (status?.jobs ?? []).filter((j) => j.kind !== 'check')
  const backupRunning = (status?.jobs ?? []).some((j) => j.kind === 'backup' && !j.done)
  const otherRunning = jobs.some((j) => !j.done)
  const a = imports.data

  const bringIn = async (dir: string) => {
    const password = passwords[dir] ?? ''
    await bringing.run(async () => {
      await care.bringInBackup(dir, password)
      setPasswords((p) => ({ ...p, [dir]: '' }))
      toast({ text: 'Bringing in the backup. You can keep using the archive meanwhile.' })
      refresh()
    }, dir)
  }

  const upload = async (files: File[]) => {
    const chosen = files.filter((f) => exportKinds.some((k) => f.name.toLowerCase().endsWith(k)))
    if (chosen.length === 0) return
    await uploads.run(async () => {
      await care.uploadExports(chosen, dates)
      toast({ text: bringingInText(chosen.map((f) => f.name)) })
      refresh()
    })
    if (chooser.current) chooser.current.value = ''
  }

  const onDrop = (e: DragEvent) => {
    e.preventDefault()
    setOver(false)
    if (!uploading) void upload(Array.from(e.dataTransfer.files))
  }
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault()
      chooser.current?.click()
    }
  }

  if (!a) return imports.error ? <ErrorBox error={imports.error} retry={imports.reload} /> : <SkeletonRows n={3} />
  return (
    <div className="settings-stack">
      {a.lastFailure && !otherRunning && (
        <div className="alert-box" role="alert">
          <CircleAlert aria-hidden size={18} />
          <FailureText words={lastFailureWords(a.lastFailure)} />
          <button
            type="button"
            className="button"
            onClick={() =>
              void dismissing.run(async () => {
                await care.storageAction({ action: 'dismiss-failure' })
                imports.reload()
              })
            }
          >
            Dismiss
          </button>
        </div>
      )}
      {jobs.length > 0 && (
        <div className="job-list">
          {jobs.map((j) => (
            <JobRow key={j.id} job={j} />
          ))}
        </div>
      )}
      {a.backups.length === 0 ? (
        <div className="card">
          <h3>No iPhone backups on this computer yet</h3>
          <ol className="numbered">
            <li>Install libimobiledevice-utils (a Debian package) and connect the iPhone with its cable; unlock it and tap “Trust”.</li>
            <li>
              Turn on encryption once with <code>idevicebackup2 encryption on</code> and a password you’ll remember. Encrypted backups include
              WhatsApp’s messages.
            </li>
            <li>
              Make the backup with <code>idevicebackup2 backup --full ~/.local/share/MobileSync/Backup</code>, the folder Pellistan looks in.
            </li>
            <li>Come back here: the backup appears in this list.</li>
          </ol>
        </div>
      ) : (
        <ul className="backup-list">
          {a.backups.map((b) => (
            <BackupItem
              key={b.dir}
              backup={b}
              password={passwords[b.dir] ?? ''}
              setPassword={(v) => setPasswords((p) => ({ ...p, [b.dir]: v }))}
              disabled={backupRunning || starting !== null}
              onStart={() => void bringIn(b.dir)}
            />
          ))}
        </ul>
      )}
      <div
        className={'drop-zone' + (over ? ' over' : '') + (uploading ? ' busy' : '')}
        role="button"
        tabIndex={0}
        aria-disabled={uploading}
        aria-label="Drop a WhatsApp chat export here, or click to choose it"
        onClick={() => !uploading && chooser.current?.click()}
        onKeyDown={onKey}
        onDragOver={(e) => {
          e.preventDefault()
          setOver(true)
        }}
        onDragLeave={() => setOver(false)}
        onDrop={onDrop}
      >
        {uploading ? <LoaderCircle className="spin" aria-hidden size={22} /> : <Upload aria-hidden size={22} />}
        <strong>Drop a WhatsApp chat export here, or click to choose it</strong>
        <span className="faint">
          The .zip from WhatsApp’s “Export chat” (with or without media), or the .txt inside it. Bringing the same chat in twice never duplicates.
        </span>
        <input
          ref={chooser}
          type="file"
          multiple
          accept=".zip,.txt,.md"
          hidden
          data-testid="export-chooser"
          onChange={(e) => void upload(Array.from(e.target.files ?? []))}
        />
      </div>
      <fieldset className="radio-group">
        <legend>Dates in the file</legend>
        {dateChoices.map((c) => (
          <label key={c.value}>
            <input type="radio" name={datesName} value={c.value} checked={dates === c.value} onChange={() => setDates(c.value)} />
            {c.label}
          </label>
        ))}
      </fieldset>
      {a.runs.length > 0 && (
        <div>
          <h3>Brought in before</h3>
          <ul className="run-list">
            {a.runs.map((r, i) => (
              <li key={i}>
                <div>
                  <strong>{r.kind === 'ios_backup' ? 'iPhone backup' : r.name}</strong>
                  <div className="faint">{r.summary}</div>
                </div>
                <span className="faint">{relativeTime(r.at)}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  )
}

function BackupItem({
  backup: b,
  password,
  setPassword,
  disabled,
  onStart,
}: {
  backup: ImportsAnswer['backups'][number]
  password: string
  setPassword: (v: string) => void
  disabled: boolean
  onStart: () => void
}) {
  const fieldId = useId()
  const device = b.device || 'iPhone'
  const off = disabled || (b.encrypted && password === '')
  return (
    <li className="card backup-item">
      <div className="backup-main">
        <div>
          <strong>{device}</strong> <span className="faint">iOS {b.ios}</span>
        </div>
        <div className="faint">{backupLine(b)}</div>
      </div>
      <form
        className="field-row"
        onSubmit={(e) => {
          e.preventDefault()
          if (!off) onStart()
        }}
      >
        {b.encrypted && (
          <>
            <label htmlFor={fieldId} className="visually-hidden">
              Password for the {device} backup
            </label>
            <input
              id={fieldId}
              type="password"
              autoComplete="off"
              placeholder="Backup password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
          </>
        )}
        <button type="submit" className="button primary" disabled={off}>
          {b.imported ? 'Bring in again' : 'Bring it in'}
        </button>
      </form>
    </li>
  )
}

const gapActions: Record<string, { label: string; toast: string }> = {
  link: { label: 'It’s this chat: join them', toast: 'Joined: the export’s messages are part of this chat now.' },
  join: { label: 'Same chat: join them', toast: 'Joined: they’re one chat now.' },
  seen: { label: 'Seen', toast: 'Put away. It stays in the archive’s records.' },
}

/** A gap button's name, after the item it acts on, so a list of them reads apart. */
export function gapActionName(label: string, m: Pick<MissingRow, 'chat' | 'text'>): string {
  return `${label}: ${[m.chat, m.text].filter(Boolean).join(', ')}`
}

/**
 * The words of the check panel. While the archive file's own check reports
 * damage, a sound check of the messages and files doesn't read as all well.
 */
export function checkWords(last: HealthAnswer['lastCheck'], fileProblem?: string, now = Date.now()): FailureWords {
  if (!last) return { text: 'Not checked yet.' }
  const checked = `Checked ${relativeTime(last.at, now)}`
  if (last.ok && fileProblem) return { text: `${checked}: the messages and files were as saved, but the archive file itself is damaged (see above).` }
  if (last.ok) return { text: `${checked}: nothing has changed.` }
  return failedBecause(`${checked}: the check couldn’t finish`, last.problem ?? '', `${checked}: `)
}

/** The archive check and what's known to be missing. */
export function SafetySection() {
  const finished = useFinishedJobs()
  const { status, refresh } = useStatus()
  const health = useFetch(care.health(), finished)
  const toast = useToast()
  const checking = useAction()
  const acting = useAction()
  const check = (status?.jobs ?? []).find((j) => j.kind === 'check' && !j.done)
  const h = health.data

  const checkNow = () =>
    checking.run(async () => {
      await care.checkHealth()
      refresh()
    })
  const act = (row: MissingRow, action: string) =>
    acting.run(async () => {
      await care.gapAction(row.chatId ?? '', row.kind, action)
      toast({ text: gapActions[action]?.toast ?? 'Done.' })
      health.reload()
    })

  if (!h) return health.error ? <ErrorBox error={health.error} retry={health.reload} /> : <SkeletonRows n={3} />
  const last = h.lastCheck
  return (
    <div className="settings-stack">
      {h.fileProblem && (
        <div className="alert-box" role="alert">
          <CircleAlert aria-hidden size={18} />
          <FailureText
            words={{
              text: 'The check of the archive file found damage. Back it up now (Settings, Backup) to a different drive, and save a problem report (This computer) to send to whoever looks after Pellistan.',
              details: `SQLite said: ${h.fileProblem}`,
            }}
          />
        </div>
      )}
      <div className="card check-panel">
        <span className={'check-mark ' + (!last ? 'never' : last.ok && !h.fileProblem ? 'ok' : 'bad')}>
          {last && !last.ok ? (
            <CircleAlert size={22} aria-label="The last check failed" />
          ) : last && h.fileProblem ? (
            <CircleAlert size={22} aria-label="The archive file is damaged" />
          ) : (
            <CircleCheck size={22} aria-hidden />
          )}
        </span>
        <div className="check-main">
          <FailureText words={checkWords(last, h.fileProblem)} strong />
          <p className="faint">
            The check re-reads all {formatNumber(h.messages)} messages and {formatNumber(h.files)} saved files and confirms each one is exactly as it
            was first saved.
          </p>
          {check ? (
            <button type="button" className="button" disabled>
              <LoaderCircle className="spin" aria-hidden size={16} />
              {check.progress || check.title}
            </button>
          ) : (
            <button type="button" className="button" disabled={checking.busy} onClick={() => void checkNow()}>
              Check now
            </button>
          )}
        </div>
      </div>
      <div>
        <h3>What’s missing or needs a look</h3>
        {h.missing.length === 0 ? (
          <p className="nothing-missing">
            <CircleCheck aria-hidden size={18} /> Nothing known to be missing.
          </p>
        ) : (
          <ul className="missing-list">
            {h.missing.map((m, i) => (
              <li key={i} className="missing-row">
                <div>
                  {m.chat && <strong>{m.chat} </strong>}
                  <span>{m.text}</span>
                  {m.status === 'recovering' && <span className="tag">Being fixed</span>}
                </div>
                {(m.actions ?? []).length > 0 && (
                  <div className="actions">
                    {(m.actions ?? [])
                      .filter((x) => gapActions[x])
                      .map((x) => (
                        <button key={x} type="button" className="button" disabled={acting.busy} onClick={() => void act(m, x)} aria-label={gapActionName(gapActions[x]!.label, m)}>
                          {gapActions[x]!.label}
                        </button>
                      ))}
                  </div>
                )}
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  )
}
