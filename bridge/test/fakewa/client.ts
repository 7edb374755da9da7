// The library's own socket pointed at the fake server, with the settings the
// bridge runs it with (src/options.ts), and waits on its events. For tests only.
import makeWASocket, {
  DEFAULT_CONNECTION_CONFIG,
  initAuthCreds,
  unpadRandomMax16,
  type AuthenticationCreds,
  type ConnectionState,
  type SignalKeyStore,
  type UserFacingSocketConfig,
  type WAMessage,
} from '@whiskeysockets/baileys'
import { memoryKeyStore, quietLogger } from './device.js'
import { SOCKET_OPTIONS } from '../../src/options.js'
import type { FakeWhatsApp } from './index.js'

export type Auth = { creds: AuthenticationCreds; keys: SignalKeyStore }

export function freshAuth(): Auth {
  return { creds: initAuthCreds(), keys: memoryKeyStore() }
}

export type Closed = { statusCode: number | undefined; message: string; data: unknown }

export type Link = {
  sock: ReturnType<typeof makeWASocket>
  updates: Partial<ConnectionState>[]
  messages: WAMessage[]
  // The first connection update that matches, already seen or still to come.
  update(pred: (u: Partial<ConnectionState>) => boolean): Promise<Partial<ConnectionState>>
  // The one close of this connection.
  closed: Promise<Closed>
  // The first upserted message that matches.
  message(pred: (m: WAMessage) => boolean): Promise<WAMessage>
}

// FAKEWA_DEBUG=1 prints the library's log lines while a test runs.
const debugLogger = {
  level: 'trace',
  child: () => debugLogger,
  trace: (o: unknown, m?: string) => process.stderr.write(`trace ${m ?? ''} ${JSON.stringify(o)?.slice(0, 400)}\n`),
  debug: (o: unknown, m?: string) => process.stderr.write(`debug ${m ?? ''} ${JSON.stringify(o)?.slice(0, 400)}\n`),
  info: (o: unknown, m?: string) => process.stderr.write(`info ${m ?? ''} ${JSON.stringify(o)?.slice(0, 400)}\n`),
  warn: (o: unknown, m?: string) => process.stderr.write(`warn ${m ?? ''} ${JSON.stringify(o)?.slice(0, 400)}\n`),
  error: (o: unknown, m?: string) => process.stderr.write(`error ${m ?? ''} ${String((o as { err?: unknown })?.err ?? '')} ${JSON.stringify(o)?.slice(0, 400)}\n`),
}

export function connect(wa: { url: string }, auth: Auth, extra: Partial<UserFacingSocketConfig> = {}): Link {
  const sock = makeWASocket({
    waWebSocketUrl: wa.url,
    auth,
    logger: (process.env.FAKEWA_DEBUG ? debugLogger : quietLogger) as never,
    browser: ['Linux', 'Desktop', '1.0.0'],
    ...SOCKET_OPTIONS,
    ...extra,
  })
  const updates: Partial<ConnectionState>[] = []
  const messages: WAMessage[] = []
  const updateWaiters: { pred: (u: Partial<ConnectionState>) => boolean; resolve: (u: Partial<ConnectionState>) => void }[] = []
  const messageWaiters: { pred: (m: WAMessage) => boolean; resolve: (m: WAMessage) => void }[] = []
  let onClose: (c: Closed) => void = () => {}
  const closed = new Promise<Closed>((resolve) => (onClose = resolve))
  sock.ev.on('connection.update', (u) => {
    updates.push(u)
    for (const w of [...updateWaiters]) {
      if (w.pred(u)) {
        updateWaiters.splice(updateWaiters.indexOf(w), 1)
        w.resolve(u)
      }
    }
    if (u.connection === 'close') {
      const e = u.lastDisconnect?.error as { output?: { statusCode?: number }; message?: string; data?: unknown } | undefined
      onClose({ statusCode: e?.output?.statusCode, message: e?.message ?? '', data: e?.data })
    }
  })
  sock.ev.on('messages.upsert', ({ messages: ms }) => {
    for (const m of ms) {
      messages.push(m)
      for (const w of [...messageWaiters]) {
        if (w.pred(m)) {
          messageWaiters.splice(messageWaiters.indexOf(w), 1)
          w.resolve(m)
        }
      }
    }
  })
  return {
    sock,
    updates,
    messages,
    closed,
    update(pred) {
      const seen = updates.find(pred)
      if (seen) return Promise.resolve(seen)
      return new Promise((resolve) => updateWaiters.push({ pred, resolve }))
    },
    message(pred) {
      const seen = messages.find(pred)
      if (seen) return Promise.resolve(seen)
      return new Promise((resolve) => messageWaiters.push({ pred, resolve }))
    },
  }
}

// Ends a link and waits for its close.
export async function end(link: Link): Promise<void> {
  await link.sock.end(undefined)
  await link.closed
}

// Pairs a fresh device by QR code and logs it in again after the restart.
export async function pairAndLogin(wa: FakeWhatsApp, auth: Auth = freshAuth(), extra: Partial<UserFacingSocketConfig> = {}) {
  const first = connect(wa, auth, extra)
  const { qr } = await first.update((u) => !!u.qr)
  await wa.phone.scan(qr as string)
  const restart = await first.closed
  const link = connect(wa, auth, extra)
  await link.update((u) => u.connection === 'open')
  return { auth, link, restart }
}

const libraryRepository = DEFAULT_CONNECTION_CONFIG.makeSignalRepository
type RepoArgs = Parameters<typeof libraryRepository>

// A stand-in for the bridge's raw-first seam, for tests of the fake alone:
// 1:1 decryption runs inside an outer key-store transaction and keeps the
// exact plaintext of each stanza; a stanza whose id is in `unsaved` ends the
// socket before that transaction commits, so nothing is receipted and the
// Signal state stays as it was.
export class Seam {
  readonly unsaved = new Set<string>()
  // The unpadded plaintexts each message id decrypted to, in order.
  readonly plaintexts = new Map<string, Buffer[]>()
  private sock?: Link['sock']
  private current = ''

  private repository(auth: RepoArgs[0], logger: RepoArgs[1], pnToLid: RepoArgs[2]) {
    const inner = libraryRepository(auth, logger, pnToLid)
    const keys = auth.keys as unknown as { transaction<T>(work: () => Promise<T>, key: string): Promise<T> }
    return {
      ...inner,
      lidMapping: inner.lidMapping,
      decryptMessage: (opts: Parameters<typeof inner.decryptMessage>[0]) =>
        keys.transaction(async () => {
          const id = this.current
          const plain = await inner.decryptMessage(opts)
          this.plaintexts.set(id, [...(this.plaintexts.get(id) ?? []), Buffer.from(unpadRandomMax16(plain))])
          if (this.unsaved.delete(id)) {
            void this.sock?.end(new Error('not saved') as never)
            throw new Error('not saved')
          }
          return plain
        }, opts.jid),
    }
  }

  connect(wa: FakeWhatsApp, auth: Auth): Link {
    const link = connect(wa, auth, { makeSignalRepository: ((...a: RepoArgs) => this.repository(...a)) as never })
    this.sock = link.sock
    // The frame event comes before the library handles the stanza.
    link.sock.ws.on('frame', (f: { tag?: string; attrs?: { id?: string } }) => {
      if (f.tag === 'message') this.current = f.attrs?.id ?? ''
    })
    return link
  }

  async pairAndLogin(wa: FakeWhatsApp, auth: Auth = freshAuth()): Promise<{ auth: Auth; link: Link }> {
    const first = this.connect(wa, auth)
    const { qr } = await first.update((u) => !!u.qr)
    await wa.phone.scan(qr as string)
    await first.closed
    const link = this.connect(wa, auth)
    await link.update((u) => u.connection === 'open')
    return { auth, link }
  }
}
