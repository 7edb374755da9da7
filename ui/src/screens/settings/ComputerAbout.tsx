import { useId, useState } from 'react'
import { Link } from 'react-router'
import * as care from '../../api/care'
import { useAction } from '../../app/action'
import { ErrorBox, SkeletonRows } from '../../components'
import { useFetch } from '../../lib/hooks'
import { tagline } from '../../lib/words'

/** Starting at login, and the problem report. */
export function ComputerSection() {
  const settings = useFetch(care.settings())
  const { run, busy } = useAction()
  const switchId = useId()
  const s = settings.data

  const send = (body: { openStartup: true } | { autostart: boolean }) =>
    run(async () => {
      settings.setData(await care.saveSettings(body))
    })

  if (!s) return settings.error ? <ErrorBox error={settings.error} retry={settings.reload} /> : <SkeletonRows n={2} />
  return (
    <div className="settings-stack">
      <div className="card">
        {s.startupByWindows ? (
          <>
            <h3>Starts when you log in</h3>
            <p>
              Pellistan opens quietly when you log in and keeps saving; find it in the tray. Your desktop looks after this: turn it off or on in the
              desktop’s startup settings.
            </p>
            <button type="button" className="button" disabled={busy} onClick={() => void send({ openStartup: true })}>
              Open the desktop’s startup settings
            </button>
          </>
        ) : s.autostart !== undefined ? (
          <div className="switch-row">
            <div>
              <label htmlFor={switchId}>
                <h3>Start when you log in</h3>
              </label>
              <p>Pellistan opens quietly when you log in and keeps saving. Find it in the tray; its window opens when you click it.</p>
            </div>
            <input
              id={switchId}
              className="switch"
              type="checkbox"
              role="switch"
              checked={s.autostart}
              disabled={busy}
              onChange={(e) => void send({ autostart: e.target.checked })}
            />
          </div>
        ) : s.autostartRefused ? (
          <>
            <h3>Start when you log in</h3>
            <p>{s.autostartRefused}</p>
          </>
        ) : (
          <p>Starting automatically isn’t available in this copy.</p>
        )}
      </div>
      {s.keysEncrypted === false && (
        <div className="card">
          <h3>The WhatsApp link’s keys aren’t encrypted</h3>
          <p>
            No keyring (such as GNOME Keyring or KWallet) answers on this computer, so the keys that link Pellistan to your WhatsApp are kept
            unencrypted, in a folder only your account can read. A copy of that folder, from a backup, a synced home folder or a stolen disk,
            could be used to read your messages as they arrive. Start Pellistan from a desktop session with a keyring and they are encrypted at
            that start.
          </p>
        </div>
      )}
      <div className="card">
        <h3>Something not working?</h3>
        <p>
          Save a problem report and send it to whoever looks after Pellistan. It holds the program’s own notes (versions, settings, the end of its
          logs), no messages, photos or files.
        </p>
        <a className="button" href={care.problemReport} download>
          Save a problem report
        </a>
      </div>
    </div>
  )
}

/** The version, where the data lives, the source, removing, and the licences. */
export function AboutSection() {
  const settings = useFetch(care.settings())
  const [notices, setNotices] = useState<string | null>(null)
  const opening = useAction()
  const { run, busy } = useAction()
  const s = settings.data

  const openFolder = () => opening.run(() => care.storageAction({ action: 'open' }))
  const showNotices = () =>
    run(async () => {
      setNotices(await care.notices())
    })

  if (!s) return settings.error ? <ErrorBox error={settings.error} retry={settings.reload} /> : <SkeletonRows n={2} />
  return (
    <div className="settings-stack about">
      <div>
        <h3 className="about-name">Pellistan {s.version}</h3>
        <p className="faint">{tagline}</p>
      </div>
      <div>
        <h3>Your data stays on this computer</h3>
        <p>
          Everything Pellistan keeps is in <code>{s.dir}</code>. It has no account and sends nothing to anyone. It connects only to WhatsApp (as a
          linked device, the way WhatsApp Web does, to receive your messages), reads WhatsApp Web’s version number, and copies to the backup folder
          if you choose one. Its pages answer only with a key that changes at every start and is given only to Pellistan’s own window. The archive
          lies in a folder that only your account on this computer can read; it isn’t encrypted, so anyone who can sign in as you can read it.
        </p>
      </div>
      <div>
        <h3>Free software</h3>
        {s.source ? (
          <p>
            <a href={care.sourceDownload} download>
              Save the source code
            </a>
          </p>
        ) : (
          <p>This copy doesn’t carry it; whoever gave it to you must provide it.</p>
        )}
      </div>
      <div>
        <h3>Removing Pellistan</h3>
        <p>
          Uninstalling Pellistan leaves the archive where it is, so nothing is lost by accident. To remove everything as well, quit Pellistan
          (right-click its icon in the tray), unlink it on your phone (WhatsApp, Linked devices), then delete the archive folder.
        </p>
        <button type="button" className="button" onClick={() => void openFolder()}>
          Open the archive folder
        </button>
      </div>
      <div className="actions">
        <Link className="button" to="/help">
          Help
        </Link>
        <button type="button" className="button" disabled={busy} aria-expanded={notices !== null} onClick={() => void showNotices()}>
          Licences of included software
        </button>
      </div>
      {notices !== null && (
        <div className="notices">
          <p>Pellistan is built with these libraries; their licences ask for this text to come with it.</p>
          <pre tabIndex={0} aria-label="Licences of included software">
            {notices}
          </pre>
          <button type="button" className="button" onClick={() => setNotices(null)}>
            Close
          </button>
        </div>
      )}
    </div>
  )
}
