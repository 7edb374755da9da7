import type { ReactNode } from 'react'
import { Link } from 'react-router'
import './help.css'

function Section({ id, heading, children }: { id: string; heading: string; children: ReactNode }) {
  return (
    <section className="help-section" aria-labelledby={id}>
      <h2 id={id}>{heading}</h2>
      {children}
    </section>
  )
}

/** Short guidance with links into the other screens; it asks the archive for nothing. */
export function HelpPage() {
  return (
    <div className="screen help">
      <h1 className="screen-title">Help</h1>
      <p className="help-lead">How to get going, and where things are.</p>

      <Section id="help-start" heading="Getting started">
        <ul>
          <li>
            <b>Link WhatsApp.</b> On your phone open WhatsApp, then Settings, Linked devices, <i>Link a device</i>, and scan the code on{' '}
            <Link to="/">Home</Link>. The phone lists the program as “Pellistan”. It only reads: it never sends, marks messages as read or shows you
            online.
          </li>
          <li>
            <b>Choose what to keep.</b> On <Link to="/chats">Chats</Link>, each chat’s ⋯ menu offers <i>Track</i> or <i>Stop tracking</i>. Tracked
            chats are saved in full, with their files and older messages; new chats start not tracked.
          </li>
          <li>
            <b>Older messages.</b> Years of history with photos come from an encrypted iPhone backup, made with idevicebackup2 and brought in from{' '}
            <Link to="/settings#old-messages">Settings, Older messages</Link>. One chat’s “Export chat” file works too.
          </li>
          <li>
            <b>Keep your phone in use.</b> WhatsApp unlinks devices when the phone hasn’t been used for 14 days.
          </li>
        </ul>
      </Section>

      <Section id="help-roles" heading="What each chat is for">
        <p>
          The chat menu’s “What this chat is for” sets <b>Complaints</b>, <b>Test reports</b> or <b>Other</b>. Complaints are counted only from
          complaint groups. <Link to="/tests">Test reports</Link> and <Link to="/other">Other chats</Link> list their chats’ posts with their photos
          and videos, and a column for every “Label: value” line the posts keep using.
        </p>
      </Section>

      <Section id="help-complaints" heading="Complaints">
        <p>
          Every post of the numbered complaint form becomes a case, with its photos, videos and everything said about it. Whatever Pellistan isn’t
          sure of is shown on the case and listed under Checks, never guessed quietly. <Link to="/check">Match photos</Link> asks about photos it
          can’t place, and barcodes are also read from inside photos and videos of a unit’s label.
        </p>
      </Section>

      <Section id="help-phone" heading="Your phone">
        <p>
          Each request to the phone shows “Syncing with Pellistan” on an iPhone, so older messages are asked for at night, 1 to 6 am, unless you
          change it in <Link to="/settings#whatsapp">Settings, WhatsApp</Link>. A chat’s <i>Get older messages now</i> asks at once. New messages
          always come in at once.
        </p>
      </Section>

      <Section id="help-backup" heading="Backup">
        <p>
          <Link to="/settings#backup">Settings, Backup</Link> keeps a full copy on another drive, a USB drive or a Google Drive folder, every day or
          when you press <i>Back up now</i>. “How to restore.txt” in the backup folder tells how to restore.
        </p>
      </Section>

      <Section id="help-running" heading="Pellistan keeps running">
        <p>
          Closing the window doesn’t stop the saving: Pellistan stays in the tray and starts when you log in. A click on its icon opens the
          window; a right-click offers <i>Quit</i>.
        </p>
      </Section>

      <Section id="help-privacy" heading="Privacy">
        <p>
          Everything stays on this computer, in the archive folder shown under <Link to="/settings#about">Settings, About</Link>. There’s no
          account and nothing is sent to anyone. The pages answer only with a key that changes at every start and is given only to Pellistan’s own
          window. The archive lies in a folder only your account can read; it isn’t encrypted, so anyone who can sign in as you can read it. The
          WhatsApp sign-in keys are encrypted with a key your desktop’s keyring keeps; on a computer where no keyring answers they can’t be, and
          This computer in Settings says so.
        </p>
      </Section>

      <Section id="help-trouble" heading="Something not working">
        <ul>
          <li>
            <Link to="/settings#whatsapp">Settings, WhatsApp</Link> says what the link is doing.
          </li>
          <li>
            <Link to="/settings#safety">Settings, Safety</Link> lists what’s missing and can check every saved file.
          </li>
          <li>
            <Link to="/settings#computer">Settings, This computer</Link> saves a problem report with the program’s own notes only: no messages,
            photos or files.
          </li>
        </ul>
      </Section>
    </div>
  )
}
