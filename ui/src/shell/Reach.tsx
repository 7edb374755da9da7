import { CircleAlert, LockKeyhole } from 'lucide-react'
import { useStatus, type Reach } from '../app/status'

/** The rail's live line and Home's status line when the program can't be reached. */
export const reachLines: Record<Exclude<Reach, 'ok'>, { label: string; extra: string; title: string }> = {
  stopped: {
    label: 'Pellistan isn’t running',
    extra: 'Start it again to go on',
    title: 'Pellistan isn’t running. Start it again from your app menu, or run pellistan in a terminal; this page picks up by itself.',
  },
  locked: {
    label: 'Pellistan was started again',
    extra: 'This page needs letting in',
    title: 'Pellistan was started again since this page was opened. This page says how to get back in.',
  },
}

/** Home's note while the program isn't running: what that means and how to start it. */
export function StoppedNote() {
  return (
    <section className="reach-note" role="alert" aria-labelledby="reach-stopped">
      <CircleAlert aria-hidden size={20} />
      <div>
        <h2 id="reach-stopped">Pellistan isn’t running</h2>
        <p>
          Nothing new is saved while it’s stopped, and this page can’t show or change anything. Start Pellistan again from your app menu, or run{' '}
          <code>pellistan</code> in a terminal on this computer. This page picks up again by itself once it runs.
        </p>
      </div>
    </section>
  )
}

/**
 * In place of the screen while the program runs but no longer lets this page
 * in: each start locks out what the start before let in. The program's own
 * window is let in again by itself; a page opened with a one-time address
 * needs a new one. Nothing here can be retried: the page comes back by itself
 * once this browser holds the new start's key.
 */
export function LockedOut() {
  const { openCommand } = useStatus()
  return (
    <div className="screen reach-locked">
      <section className="reach-note" role="alert" aria-labelledby="reach-locked">
        <LockKeyhole aria-hidden size={20} />
        <div>
          <h1 id="reach-locked">Pellistan was started again</h1>
          <p>Since this page was opened, Pellistan was stopped and started again, and a new start doesn’t let in the pages of the one before.</p>
          <p>
            To get back in, run <code>{openCommand}</code> in a terminal on this computer and open the address it prints in this browser. This page then
            comes back by itself.
          </p>
        </div>
      </section>
    </div>
  )
}
