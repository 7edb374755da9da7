import { useEffect, useId, useState } from 'react'
import * as linkApi from '../api/link'
import type { LinkInfo } from '../api/types'
import { useAction } from '../app/action'
import { useStatus } from '../app/status'
import { ErrorBox, SkeletonRows } from './States'
import { linkTroubleText } from '../lib/failure'
import { formatDate, formatTime, relativeTime } from '../lib/format'
import { useFetch } from '../lib/hooks'

/** How often the code is asked for again while it waits to be scanned. */
export const pairingRefreshMs = 4000

/** The digits of a typed number, other characters ignored. */
export function phoneDigits(typed: string): number {
  return typed.replace(/\D/g, '').length
}

export const phoneAskChoices = [
  { mode: 'night', label: 'At night, 1–6 am' },
  { mode: 'any', label: 'Any time' },
  { mode: 'off', label: 'Never' },
] as const

/** The line of a connected link: name, account, since when, the phone's last time. */
export function connectedLine(l: Pick<LinkInfo, 'name' | 'account' | 'since' | 'phoneSeen'>, now = Date.now()): string {
  let s = ''
  if (l.name) s += l.name + ', '
  s += l.account ?? ''
  if (l.since) s += ` · linked and online since ${formatDate(l.since)} ${formatTime(l.since)}`
  if (l.phoneSeen) s += ` · your phone was last online ${relativeTime(l.phoneSeen, now)}`
  return s
}

/** The WhatsApp link: its state, the code to scan or type, and the phone's schedule. */
export function LinkPanel({ compact = false }: { compact?: boolean }) {
  const { status, refresh } = useStatus()
  const link = useFetch(linkApi.info(), status?.link.state)
  const { data, setData, reload } = link
  const { run, busy } = useAction()
  const [phoneMode, setPhoneMode] = useState(false)
  const [phone, setPhone] = useState('')
  const phoneId = useId()
  const askName = useId()

  // After "Get a new code" the answer may still read expired while the phone
  // makes the code; the panel keeps asking until it comes.
  const [askedNew, setAskedNew] = useState(false)
  useEffect(() => {
    if (data && data.state !== 'qr_expired') setAskedNew(false)
  }, [data])
  const waiting = data?.state === 'needs_pairing' || (askedNew && data?.state === 'qr_expired')
  useEffect(() => {
    if (!waiting) return
    const t = window.setInterval(reload, pairingRefreshMs)
    return () => window.clearInterval(t)
  }, [waiting, reload])

  const act = async (body: linkApi.LinkAction) => {
    const before = data
    // The chosen schedule shows at once; a refusal puts the last one back.
    if (body.action === 'phone-ask' && data) setData({ ...data, phoneAsk: body.mode as LinkInfo['phoneAsk'] })
    if (body.action === 'new-code') setAskedNew(true)
    const ok = await run(async () => {
      setData(await linkApi.act(body))
      refresh()
    })
    if (!ok && body.action === 'phone-ask') setData(before)
  }

  if (!data) {
    if (link.error) return <ErrorBox error={link.error} retry={reload} />
    return <SkeletonRows n={2} />
  }

  const pairing = data.state === 'needs_pairing' || data.state === 'qr_expired'
  const connected = data.state === 'connected'
  const loggedOut = data.state === 'logged_out'

  // The compact form leaves the state to the page around it, unless the
  // state is all there is to show (no code yet, such as while WhatsApp can't
  // be reached).
  const head = !compact || (!pairing && !connected)

  return (
    <div className={'link-panel' + (compact ? ' compact' : '')}>
      {head && (
        <div className={'link-head tone-' + data.tone}>
          <span className="dot" aria-hidden="true" />
          <div>
            <strong>{data.label}</strong>
            {data.detail && <div className="faint">{data.detail}</div>}
          </div>
        </div>
      )}
      {pairing && (
        <div className="link-pairing">
          <div className="link-code">
            {phoneMode && data.code ? (
              <div className="pair-code" role="group" aria-label="Linking code">
                <span className="faint">Linking code</span>
                <strong>{data.code}</strong>
              </div>
            ) : data.state === 'needs_pairing' && data.qr ? (
              <figure>
                <img src={data.qr} alt="Code to scan with WhatsApp on your phone" width={200} height={200} />
                <figcaption className="faint">Code to scan with WhatsApp on your phone</figcaption>
              </figure>
            ) : (
              <div className="code-expired">
                <p>The code expired.</p>
                <button type="button" className="button" disabled={busy} onClick={() => void act({ action: 'new-code' })}>
                  Get a new code
                </button>
              </div>
            )}
          </div>
          <div className="link-steps">
            <ol>
              <li>Open WhatsApp on your phone.</li>
              <li>Go to Settings, then Linked devices, then Link a device.</li>
              <li>{phoneMode ? 'Choose “Link with phone number instead” and type the code shown here.' : 'Point the phone at this code.'}</li>
            </ol>
            <p className="faint">
              It appears on your phone as “Pellistan”. Your phone has to be used at least once every 14 days, or WhatsApp unlinks it.
            </p>
            {!phoneMode ? (
              <button type="button" className="button ghost link-like" onClick={() => setPhoneMode(true)}>
                Can’t scan? Use your phone number instead
              </button>
            ) : (
              <form
                className="phone-form"
                onSubmit={(e) => {
                  e.preventDefault()
                  if (phoneDigits(phone) >= 8) void act({ action: 'phone-code', phone })
                }}
              >
                <label htmlFor={phoneId}>Your WhatsApp number</label>
                <div className="field-row">
                  <input
                    id={phoneId}
                    type="tel"
                    autoComplete="tel"
                    placeholder="Your number, e.g. +8801711…"
                    value={phone}
                    onChange={(e) => setPhone(e.target.value)}
                  />
                  <button type="submit" className="button primary" disabled={busy || phoneDigits(phone) < 8}>
                    Get a code
                  </button>
                </div>
              </form>
            )}
          </div>
        </div>
      )}
      {!compact && connected && (
        <div className="link-connected">
          <p>{connectedLine(data)}</p>
          <fieldset className="radio-group" disabled={busy}>
            <legend>When to ask your phone for older messages</legend>
            {phoneAskChoices.map((c) => (
              <label key={c.mode}>
                <input
                  type="radio"
                  name={askName}
                  value={c.mode}
                  checked={(data.phoneAsk ?? 'night') === c.mode}
                  onChange={() => void act({ action: 'phone-ask', mode: c.mode })}
                />
                {c.label}
              </label>
            ))}
          </fieldset>
          <p className="faint">
            Each time Pellistan asks, an iPhone shows “Syncing with Pellistan”. At night, older messages of the chats you track are filled in
            while you sleep; files that expired and messages that couldn’t be read are asked for then too. New messages always come in straight
            away. A chat’s <em>Get older messages now</em> asks for that chat at once.
          </p>
        </div>
      )}
      {!compact && loggedOut && (
        <div className="actions">
          <button type="button" className="button primary" disabled={busy} onClick={() => void act({ action: 'relink' })}>
            Link again
          </button>
        </div>
      )}
      {!compact && data.error && data.tone !== 'ok' && <ErrorBox error={data.error} unworded={linkTroubleText} />}
    </div>
  )
}
