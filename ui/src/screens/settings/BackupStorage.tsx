import { useEffect, useId, useState } from 'react'
import { Link } from 'react-router'
import { CircleCheck, Clock, HardDrive, LoaderCircle } from 'lucide-react'
import * as browse from '../../api/browse'
import * as care from '../../api/care'
import { pathTo } from '../../api/client'
import type { BackupState, StorageAnswer } from '../../api/types'
import { useAction } from '../../app/action'
import { useFinishedJobs, useStatus } from '../../app/status'
import { useToast } from '../../app/toasts'
import { ErrorBox, FailureText, SkeletonRows } from '../../components'
import { failedBecause } from '../../lib/failure'
import { countOf, formatBytes } from '../../lib/format'
import { useFetch } from '../../lib/hooks'
import { backupHead, backupRequest, driveLine, holdChoiceLabel, holdLine, usageBar } from './storageWords'

type StorageAction = Record<string, unknown> & { action: string }

/** Sends one storage action: the toast on success, the server's sentence on refusal; then the section and the status refresh. */
function useStorageAction(reload: () => void) {
  const toast = useToast()
  const { refresh } = useStatus()
  const action = useAction<string>()
  const run = async (body: StorageAction, done?: string): Promise<StorageAnswer | Record<string, unknown> | null> => {
    let answer: Record<string, unknown> | null = null
    await action.run(async () => {
      answer = await care.storageAction(body)
      if (done) toast({ text: done })
      reload()
      refresh()
    }, body.action)
    return answer
  }
  return { busy: action.running ?? null, run }
}

/** The backup folder, backing up now and every day, and the readable copies. */
export function BackupSection() {
  const finished = useFinishedJobs()
  const { status } = useStatus()
  const storage = useFetch(care.storage(), finished)
  const { busy, run } = useStorageAction(storage.reload)
  const [field, setField] = useState('')
  const fieldId = useId()
  const autoId = useId()
  // The server leaves `dir` out until a folder is stored.
  const stored = storage.data ? (storage.data.backup.dir ?? '') : undefined
  useEffect(() => {
    if (stored !== undefined) setField(stored)
  }, [stored])

  const s = storage.data
  if (!s) return storage.error ? <ErrorBox error={storage.error} retry={storage.reload} /> : <SkeletonRows n={3} />
  const b = s.backup
  const job = (status?.jobs ?? []).find((j) => j.kind === 'backup' && !j.done)
  const running = !!b.running || !!job
  const gdrive = s.places.find((p) => p.kind === 'gdrive')
  const storedDir = stored ?? ''
  const autoOn = storedDir === '' ? true : b.auto

  const pick = async () => {
    const answer = (await run({ action: 'pick' })) as { dir?: string } | null
    if (answer?.dir) setField(answer.dir)
  }

  return (
    <div className="settings-stack">
      <div className="card backup-head">
        <span className={'head-mark ' + (b.last ? 'ok' : 'wait')}>{b.last ? <CircleCheck size={22} aria-hidden /> : <Clock size={22} aria-hidden />}</span>
        <div>
          <strong>{backupHead(b)}</strong>
          <p className="faint">
            The messages and every photo and file, copied while Pellistan keeps running. The first backup copies everything; later ones only add
            what’s new.
          </p>
          {b.error && (
            <div className="bad-text">
              <FailureText words={failedBecause('The last try failed', b.error, 'The last try failed: ')} />
            </div>
          )}
        </div>
      </div>
      <div className="backup-where">
        <label htmlFor={fieldId}>
          <h3>Where to</h3>
        </label>
        <div className="field-row">
          <input
            id={fieldId}
            type="text"
            spellCheck={false}
            aria-label="Folder to back up to"
            placeholder="Choose a folder, or type one, for example /media/you/USB/Backups"
            value={field}
            onChange={(e) => setField(e.target.value)}
          />
          {s.canPick && (
            <button type="button" className="button" disabled={busy === 'pick'} onClick={() => void pick()}>
              {busy === 'pick' ? 'Choose in the box that opened…' : 'Choose folder…'}
            </button>
          )}
        </div>
        {s.places.length > 0 && (
          <div className="places">
            <span className="faint">Or use:</span>
            {s.places.map((p) => (
              <button key={p.path} type="button" className="chip place" title={p.path} aria-pressed={field === p.path} onClick={() => setField(p.path)}>
                {p.label}
              </button>
            ))}
          </div>
        )}
        {gdrive && field === gdrive.path && (
          <p className="faint">Google Drive uploads the backup by itself. The first one takes a while: it sends every photo.</p>
        )}
      </div>
      <div className="backup-now">
        <button
          type="button"
          className="button primary"
          disabled={running || field.trim() === '' || busy === 'backup'}
          onClick={() => void run(backupRequest(b, field), 'Backing up. It carries on if you leave this page.')}
        >
          {running ? (
            <>
              <LoaderCircle className="spin" aria-hidden size={16} />
              {job?.progress || 'Backing up'}
            </>
          ) : (
            'Back up now'
          )}
        </button>
        {storedDir !== '' && field !== storedDir && <p className="faint">The next backup goes to the new folder.</p>}
      </div>
      <div className="switch-row">
        <div>
          <label htmlFor={autoId}>
            <h3>Back up every day</h3>
          </label>
          <p className="faint">
            {storedDir !== ''
              ? 'Once a day, while Pellistan runs, when that folder’s drive is there.'
              : 'Turned on with your first backup; you can turn it off here afterwards.'}
          </p>
        </div>
        <input
          id={autoId}
          className="switch"
          type="checkbox"
          role="switch"
          checked={autoOn}
          disabled={storedDir === '' || busy === 'backup-auto'}
          onChange={(e) => void run({ action: 'backup-auto', auto: e.target.checked }, e.target.checked ? 'Backing up every day.' : 'Daily backups are off.')}
        />
      </div>
      <ReadableCopiesChooser backup={b} run={run} busy={busy === 'copies'} />
      <p className="faint">
        To restore: the backup folder holds a note, “How to restore.txt”. The WhatsApp link isn’t part of a backup; after restoring, you link again.
      </p>
    </div>
  )
}

const copyModes = [
  { mode: 'none', label: 'None' },
  { mode: 'tracked', label: 'Every tracked chat' },
  { mode: 'chosen', label: 'Only the chats I pick' },
] as const

export function ReadableCopiesChooser({
  backup: b,
  run,
  busy,
}: {
  backup: BackupState
  run: (body: StorageAction, done?: string) => Promise<unknown>
  busy: boolean
}) {
  const [mode, setMode] = useState(b.copies)
  const [picked, setPicked] = useState<string[]>(b.copyChats ?? [])
  useEffect(() => {
    setMode(b.copies)
    setPicked(b.copyChats ?? [])
  }, [b.copies, b.copyChats])
  const chats = useFetch(mode === 'chosen' ? browse.chats() : null)
  const save = (copies: string, list: string[]) => {
    setMode(copies as BackupState['copies'])
    setPicked(list)
    void run({ action: 'copies', copies, chats: list }, 'Saved. The next backup uses it.')
  }
  const full = (chats.data ?? []).filter((c) => c.keep === 'full' && c.count > 0)
  return (
    <div className="copies">
      <h3>Readable copies of chats</h3>
      <p className="faint">
        Besides the full backup (which only Pellistan can open), each backup can hold a copy of chats you can read in any browser, without
        Pellistan: open the zip in the backup’s “Chats” folder, then “Open me.html”. A chat with nothing new keeps its last copy.
      </p>
      <div className="toggles" role="group" aria-label="Readable copies of chats">
        {copyModes.map((m) => (
          <button key={m.mode} type="button" className="button" aria-pressed={mode === m.mode} disabled={busy} onClick={() => save(m.mode, picked)}>
            {m.label}
          </button>
        ))}
      </div>
      {mode === 'chosen' &&
        (chats.error ? (
          <ErrorBox error={chats.error} retry={chats.reload} />
        ) : !chats.data ? (
          <SkeletonRows n={2} />
        ) : full.length === 0 ? (
          <p className="faint">No tracked chats with messages yet.</p>
        ) : (
          <ul className="chat-picks">
            {full.map((c) => (
              <li key={c.id}>
                <label>
                  <input
                    type="checkbox"
                    checked={picked.includes(c.id)}
                    onChange={(e) => save('chosen', e.target.checked ? [...picked, c.id] : picked.filter((x) => x !== c.id))}
                  />
                  {c.name}
                </label>
              </li>
            ))}
          </ul>
        ))}
      {(b.copiesMade ?? 0) > 0 && <p className="faint">The last backup holds {countOf(b.copiesMade ?? 0, 'readable copy', 'readable copies')}.</p>}
    </div>
  )
}

/** How much room the archive takes, the drive, the hold of untracked chats' photos, and the largest chats. */
export function StorageSection() {
  const finished = useFinishedJobs()
  const storage = useFetch(care.storage(), finished)
  const { busy, run } = useStorageAction(storage.reload)
  const holdId = useId()
  const s = storage.data
  if (!s) return storage.error ? <ErrorBox error={storage.error} retry={storage.reload} /> : <SkeletonRows n={4} />
  const bar = usageBar(s.usage)
  return (
    <div className="settings-stack">
      <p className={'drive-line tone-' + s.disk.tone}>
        <HardDrive aria-hidden size={20} />
        <span>{driveLine(s)}</span>
      </p>
      <div className="usage-bar" role="img" aria-label="What the archive's space is used for">
        {bar.map((c) => (
          <span key={c.key} style={{ width: `${c.share}%`, background: c.colour }} />
        ))}
      </div>
      <ul className="usage-key">
        {bar.map((c) => (
          <li key={c.key}>
            <span className="swatch" style={{ background: c.colour }} aria-hidden="true" />
            {c.label} <span className="faint">{formatBytes(c.bytes)}</span>
          </li>
        ))}
      </ul>
      <div className="storage-tools">
        <div className="actions">
          <button type="button" className="button" onClick={() => void run({ action: 'open' })}>
            Open the folder
          </button>
          {s.usage.previews > 0 && (
            <button
              type="button"
              className="button"
              disabled={busy === 'clear-previews'}
              onClick={() => void run({ action: 'clear-previews' }, 'Previews cleared. They’re made again as photos are shown.')}
            >
              Clear previews ({formatBytes(s.usage.previews)})
            </button>
          )}
        </div>
        <code className="data-dir">{s.dir}</code>
      </div>
      <div>
        <h3>Photos of chats you don’t track</h3>
        <p>{holdLine(s)}</p>
        <label htmlFor={holdId}>How long to keep photos of chats you don't track</label>{' '}
        <select
          id={holdId}
          value={s.holdDays}
          disabled={busy === 'hold'}
          onChange={(e) => void run({ action: 'hold', days: Number(e.target.value) }, 'Changed. The photos held now follow the new setting.')}
        >
          {s.holdChoices.map((d) => (
            <option key={d} value={d}>
              {holdChoiceLabel(d)}
            </option>
          ))}
        </select>
      </div>
      {s.chats.length > 0 && (
        <div>
          <h3>Chats taking the most room</h3>
          <table className="room-table">
            <thead>
              <tr>
                <th scope="col">Chat</th>
                <th scope="col">Files</th>
                <th scope="col">Size</th>
              </tr>
            </thead>
            <tbody>
              {s.chats.map((c) => (
                <tr key={c.id}>
                  <td>
                    <Link to={pathTo('/chats', c.id)}>{c.name}</Link>
                    {!c.tracked && <span className="faint"> · not tracked</span>}
                  </td>
                  <td>{countOf(c.files, 'file')}</td>
                  <td>{formatBytes(c.bytes)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  )
}
