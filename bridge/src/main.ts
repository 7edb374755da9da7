// Pellistan's link to WhatsApp: runs the linked-device library and speaks to
// the program over fd 3 (commands) and fd 4 (events); PROTOCOL.md describes
// the lines. The program keeps the session (credentials and keys) and starts
// and ends this process; it exits when the command pipe closes.
import './log.js'
import * as log from './log.js'
import { BridgeError, Wire, type Json, type JsonObject } from './wire.js'
import { classifyClose, reconnectDelayMs, type Close } from './closes.js'
import { RawFirst, verdict } from './seam.js'
import { SOCKET_OPTIONS } from './options.js'
import { KeyStore, type KeyData } from './keystore.js'
import { decryptMediaRetry, downloadMedia, mediaRetryEvent, sendMediaRetryReceipt, type MediaUpdate } from './media.js'
import { addsMe, contactEvent, groupChange, groupFromMetadata, groupInfo, joinedGroups, PushNames } from './groups.js'
import { downloadHistory, peerMessage, protocolReceipt, serverErrorReceipt, type HistoryLink } from './history.js'

declare const __LIBRARY_VERSION__: string
declare const __PINNED_VERSION__: string

// How long the program may take to answer a key-store request.
const KV_DEADLINE_MS = 30_000
// How long the program may take to save a message, unless connect says.
const CONFIRM_DEADLINE_MS = 30_000
// Set by the program's tests only: the bridge may then trust a fake
// WhatsApp's root key on a loopback address.
const TEST_SWITCH = 'PELLISTAN_FAKE_WHATSAPP'

if (__LIBRARY_VERSION__ !== __PINNED_VERSION__) {
  process.stderr.write(`bridge: built with library ${__LIBRARY_VERSION__}, pinned ${__PINNED_VERSION__}\n`)
  process.exit(3)
}

const lib = await import('@whiskeysockets/baileys')
const { BufferJSON, DEFAULT_CONNECTION_CONFIG, initAuthCreds, proto, fetchLatestWaWebVersion, WA_CERT_DETAILS } = lib
const makeWASocket = lib.default
type Creds = ReturnType<typeof initAuthCreds>
type Socket = ReturnType<typeof makeWASocket>

// The library writes an address's agent after '_', the program after '.'.
function ourJID(s: string | undefined): string {
  if (!s) return ''
  return s.replace(/^([^@:_]*)_(\d+)/, '$1.$2')
}

function encode(v: unknown): string {
  return JSON.stringify(v, BufferJSON.replacer)
}
function decode(s: string): unknown {
  return JSON.parse(s, BufferJSON.reviver)
}

const wire = new Wire(command, () => shutdown())
log.setSink((level, module, text) => wire.send({ log: level, module, text }), process.env.PELLISTAN_DEBUG !== undefined && process.env.PELLISTAN_DEBUG !== '')

// The key store the library reads and writes, kept by the program and held
// in memory here (keystore.ts). One set() of the library's transaction layer
// is one request, which the program applies in one transaction.
const keys = new KeyStore({
  async get(type: string, ids: string[]): Promise<Record<string, unknown>> {
    const r = (await wire.request('kv_get', { type, ids }, KV_DEADLINE_MS)) as Record<string, string> | null
    const out: Record<string, unknown> = {}
    for (const id of ids) {
      const text = r?.[id]
      if (typeof text !== 'string') continue
      let v = decode(text)
      if (type === 'app-state-sync-key' && v) v = proto.Message.AppStateSyncKeyData.fromObject(v as object)
      out[id] = v
    }
    return out
  },
  async set(data: KeyData): Promise<void> {
    const enc: JsonObject = {}
    for (const [type, items] of Object.entries(data)) {
      const t: JsonObject = {}
      for (const [id, v] of Object.entries(items ?? {})) t[id] = v === null || v === undefined ? null : encode(v)
      enc[type] = t
    }
    await wire.request('kv_set', { data: enc }, KV_DEADLINE_MS)
  },
})

type Link = {
  sock: Socket
  endedByUs: boolean
  opened: boolean
}

// The connection the bridge keeps up, and what the program asked for.
const state = {
  creds: undefined as Creds | undefined,
  connectArgs: undefined as JsonObject | undefined,
  link: undefined as Link | undefined,
  wanted: false, // the program wants a connection
  drops: 0, // ordinary drops in a row
  retry: undefined as NodeJS.Timeout | undefined,
  // The program's connect waits here for the link to open (or a QR code).
  waiters: [] as { resolve: () => void; reject: (e: Error) => void }[],
  credsChain: Promise.resolve() as Promise<unknown>,
  pushNames: new PushNames(),
  // Tests only: where media downloads go instead of WhatsApp's media host.
  mediaBase: undefined as string | undefined,
  // How a pairing code's request names the device to the phone.
  pairAs: undefined as { clientType: string; display: string } | undefined,
}

function settleWaiters(err?: Error): void {
  const w = state.waiters
  state.waiters = []
  for (const x of w) err ? x.reject(err) : x.resolve()
}

function isPaired(): boolean {
  return state.creds?.account !== undefined && state.creds?.account !== null
}

function saveCreds(): void {
  const text = encode(state.creds)
  state.credsChain = state.credsChain
    .then(() => wire.request('creds_set', { creds: text }, KV_DEADLINE_MS))
    .catch((e: unknown) => log.write('error', 'bridge', `saving the credentials failed: ${String(e)}`))
}

function versionTuple(v: Json | undefined): [number, number, number] | undefined {
  if (!Array.isArray(v) || v.length !== 3 || !v.every((n) => typeof n === 'number')) return undefined
  return v as [number, number, number]
}

function open(): void {
  const a = state.connectArgs
  if (!a || !state.creds) return
  const version = versionTuple(a.version)
  const browser = Array.isArray(a.browser) && a.browser.length === 3 ? (a.browser as [string, string, string]) : undefined
  const logger = log.libLogger('client')
  const confirmMs = typeof a.confirm_ms === 'number' && a.confirm_ms > 0 ? a.confirm_ms : CONFIRM_DEADLINE_MS
  // eslint-disable-next-line prefer-const
  let link: Link
  const seam = new RawFirst({
    me: () => ({ id: state.creds?.me?.id ?? '', lid: state.creds?.me?.lid ?? '' }),
    ask: async (op, fields) => verdict(await wire.request(op, fields, confirmMs)),
    end: (why) => {
      log.write('warn', 'bridge', `${why}; the connection ends so that WhatsApp delivers it again`)
      if (state.link === link) void link.sock.end(Object.assign(new Error(why), { output: { statusCode: 428 } }) as never)
    },
    jid: ourJID,
    // The library holds back its events while an offline backlog drains,
    // each message's whole record among them, though the bridge takes its
    // messages from the seam: let them go once a message is through, so that
    // a long backlog neither piles up in memory nor is merged over and over.
    settled: () => {
      if (state.link === link && link.sock.ev.isBuffering()) link.sock.ev.flush()
    },
    warn: (text) => log.write('warn', 'bridge', text),
  })
  // The history the device asks the phone for (patch.mjs lets the library
  // announce it).
  const limits = historyLimits(a.history_limits)
  const sock = makeWASocket({
    ...SOCKET_OPTIONS,
    ...(limits ? ({ pellistanHistoryLimits: limits } as object) : {}),
    // patch.mjs: the name a pairing code's request gives the device.
    ...({ pellistanPairAs: () => state.pairAs } as object),
    auth: { creds: state.creds, keys: keys as never },
    logger: logger as never,
    ...(version ? { version } : {}),
    ...(browser ? { browser } : {}),
    ...(typeof a.url === 'string' ? { waWebSocketUrl: a.url } : {}),
    ...(typeof a.qr_timeout_ms === 'number' ? { qrTimeout: a.qr_timeout_ms } : {}),
    makeSignalRepository: ((...r: Parameters<typeof seam.repository>) => seam.repository(...r)) as never,
  })
  link = { sock, endedByUs: false, opened: false }
  state.link = link
  // The frame event comes before the library handles the stanza.
  sock.ws.on('frame', (f: unknown) => seam.onFrame(f as never))
  sock.ev.on('creds.update', (u) => {
    Object.assign(state.creds as object, u)
    saveCreds()
  })
  sock.ev.on('connection.update', (u) => {
    if (state.link !== link) return
    if (u.qr) {
      wire.event('qr', { code: u.qr })
      settleWaiters()
    }
    // Both follow the credentials they rest on, so the program has stored
    // the new identity when it hears of them.
    if (u.isNewLogin) afterCreds(() => wire.event('pair_success'))
    if (u.connection === 'open') {
      link.opened = true
      state.drops = 0
      afterCreds(() => {
        wire.event('connected')
        settleWaiters()
      })
    }
    if (u.connection === 'close') closed(link, u.lastDisconnect?.error)
  })
  sock.ev.on('contacts.update', (updates) => {
    for (const c of updates) {
      if (!c.id || typeof c.notify !== 'string') continue
      const change = state.pushNames.seen(c.id, c.notify)
      if (change) wire.event('push_name', { jid: ourJID(c.id), ...change })
    }
  })
  sock.ev.on('contacts.upsert', (contacts) => {
    for (const c of contacts) {
      const ev = contactEvent(c, ourJID)
      if (ev) wire.event('contact', ev)
    }
  })
  // A message deleted for me on the phone comes by its app state; the
  // library keeps the message's chat, id and direction, and drops the
  // action's time and sender.
  sock.ev.on('messages.delete', (d) => {
    if (!('keys' in d)) return
    for (const k of d.keys) {
      if (!k.remoteJid || !k.id) continue
      wire.event('delete_for_me', { chat: ourJID(k.remoteJid), message_id: k.id, from_me: k.fromMe === true, timestamp: Date.now() })
    }
  })
  sock.ev.on('messages.media-update', (updates) => {
    for (const u of updates) wire.event('media_retry', mediaRetryEvent(u as MediaUpdate, ourJID))
  })
  // Group notifications become stub messages; live messages come through
  // the seam, never from here.
  sock.ev.on('messages.upsert', ({ messages }) => {
    for (const m of messages) {
      const change = groupChange(lib, m as never, ourJID)
      if (change) wire.event('group_info', change)
    }
  })
  sock.ev.on('groups.upsert', (groups) => {
    for (const g of groups) wire.event('joined_group', { group: groupFromMetadata(g as never, ourJID) })
  })
  // Being added to a group that exists already is only a participant update.
  sock.ev.on('group-participants.update', (u) => {
    if (!addsMe(u as never, { id: state.creds?.me?.id, lid: state.creds?.me?.lid })) return
    groupInfo(lib, sock.query as never, u.id, ourJID).then(
      (group) => wire.event('joined_group', { group }),
      (e: unknown) => log.write('warn', 'bridge', `the group joined could not be read: ${String(e)}`),
    )
  })
  // The library keeps only "timeout" of a call's end reason and calls every
  // other end "terminate"; the stanza itself says why (rejected, accepted
  // elsewhere, …). Its listener runs as the stanza arrives, before the
  // library's call event, which waits on its offer cache first.
  const endReasons = new Map<string, string>()
  sock.ws.on('CB:call', (node: unknown) => {
    if (state.link !== link) return
    const end = lib.getBinaryNodeChild(node as never, 'terminate')
    const id = end?.attrs['call-id']
    if (!id) return
    if (endReasons.size >= 1000) endReasons.clear()
    endReasons.set(id, end.attrs.reason ?? '')
  })
  sock.ev.on('call', (calls) => {
    for (const c of calls) {
      const meta = {
        from: ourJID(c.chatId ?? c.from),
        creator: ourJID(c.from),
        call_id: c.id,
        timestamp: c.date instanceof Date ? c.date.getTime() : 0,
      }
      if (c.status === 'offer') wire.event('call_offer', meta)
      else if (c.status === 'terminate' || c.status === 'timeout') {
        const reason = endReasons.get(c.id) || c.status
        endReasons.delete(c.id)
        wire.event('call_terminate', { ...meta, reason })
      }
    }
  })
  // The server's count of what the device missed, before it comes, and the
  // count that came once it is all through: only on these raw stanzas. They
  // follow the connection's own event, whose segment they count for; a
  // connection that missed nothing counts nothing.
  const count = (node: unknown, tag: string, attr: string): number => {
    const n = Number(lib.getBinaryNodeChild(node as never, tag)?.attrs[attr] ?? 0)
    return Number.isFinite(n) ? n : 0
  }
  let previewed = false
  sock.ws.on('CB:ib,,offline_preview', (node: unknown) => {
    if (state.link !== link) return
    previewed = true
    const fields = {
      total: count(node, 'offline_preview', 'count'),
      app_data_changes: count(node, 'offline_preview', 'appdata'),
      messages: count(node, 'offline_preview', 'message'),
      notifications: count(node, 'offline_preview', 'notification'),
      receipts: count(node, 'offline_preview', 'receipt'),
    }
    afterCreds(() => wire.event('offline_sync_preview', fields))
  })
  sock.ws.on('CB:ib,,offline', (node: unknown) => {
    if (state.link !== link) return
    const n = count(node, 'offline', 'count')
    if (previewed || n > 0) afterCreds(() => wire.event('offline_sync_completed', { count: n }))
  })
}

function historyLimits(v: Json | undefined): object | undefined {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return undefined
  const n = (k: string) => (typeof v[k] === 'number' && (v[k] as number) > 0 ? (v[k] as number) : undefined)
  const out = { fullSyncDaysLimit: n('full_sync_days'), fullSyncSizeMbLimit: n('full_sync_size_mb'), storageQuotaMb: n('storage_quota_mb') }
  return Object.values(out).some((x) => x !== undefined) ? out : undefined
}

// A close's event fields, in the program's event form.
function closeFields(c: Close, opened: boolean): JsonObject {
  switch (c.kind) {
    case 'logged_out':
      return { reason: c.reason, on_connect: !opened }
    case 'temporary_ban':
      return { code: c.code, expire_s: c.expire }
    case 'connect_failure':
      return { reason: c.reason, message: c.message }
    default:
      return {}
  }
}

function afterCreds(fn: () => void): void {
  state.credsChain = state.credsChain.then(fn, fn)
}

function closed(link: Link, err: unknown): void {
  state.link = undefined
  const boom = err as { output?: { statusCode?: number }; message?: string; data?: unknown } | undefined
  const c = classifyClose({
    statusCode: boom?.output?.statusCode,
    message: boom?.message,
    data: boom?.data,
    endedByUs: link.endedByUs,
  })
  switch (c.kind) {
    case 'ended':
      settleWaiters(new BridgeError('closed', 'the connection was ended'))
      return
    case 'restart':
      open()
      return
    case 'disconnected': {
      // A connect the program waits for fails to it, which tries again in
      // its own time; a connection that was open is made again here.
      if (!link.opened && state.waiters.length > 0) state.wanted = false
      settleWaiters(new BridgeError('connect_failed', boom?.message ?? 'the connection closed'))
      if (link.opened) wire.event('disconnected')
      if (!state.wanted) return
      const wait = reconnectDelayMs(state.drops++)
      state.retry = setTimeout(() => {
        state.retry = undefined
        if (state.wanted && !state.link) open()
      }, wait)
      return
    }
    default:
      state.wanted = false
      settleWaiters(new BridgeError(c.kind, boom?.message ?? c.kind))
      wire.event(c.kind, closeFields(c, link.opened))
  }
}

function endLink(): void {
  state.wanted = false
  if (state.retry) clearTimeout(state.retry)
  state.retry = undefined
  const link = state.link
  if (!link) return
  link.endedByUs = true
  state.link = undefined
  void link.sock.end(undefined)
}

async function command(cmd: string, a: JsonObject): Promise<Json> {
  switch (cmd) {
    case 'hello':
      // The library's own WhatsApp Web version: the program speaks as no
      // older one.
      return { library: __LIBRARY_VERSION__, node: process.version, wa_version: [...DEFAULT_CONNECTION_CONFIG.version] }
    case 'new_creds':
      return { creds: encode(initAuthCreds()) }
    case 'connect': {
      if (typeof a.creds !== 'string') throw new BridgeError('bad_request', 'connect needs the credentials')
      trustTestRoot(a)
      state.mediaBase = testMediaBase(a)
      if (a.qr_timeout_ms !== undefined && process.env[TEST_SWITCH] !== '1') {
        throw new BridgeError('bad_request', 'a QR code lifetime is for tests only')
      }
      if (state.link && state.wanted) {
        if (state.link.opened) return null
      } else {
        state.creds = decode(a.creds) as Creds
        // The program may have dropped the keys with the device they were for.
        keys.clear()
        state.connectArgs = a
        state.wanted = true
        state.drops = 0
        open()
      }
      await new Promise<void>((resolve, reject) => state.waiters.push({ resolve, reject }))
      return null
    }
    case 'disconnect':
      endLink()
      return null
    case 'reset': {
      const wanted = state.wanted
      endLink()
      if (wanted) {
        state.wanted = true
        open()
      }
      return null
    }
    case 'pair_phone': {
      const link = state.link
      if (!link) throw new BridgeError('not_connected', 'not connected')
      if (isPaired()) throw new BridgeError('already_paired', 'already linked')
      if (typeof a.phone !== 'string') throw new BridgeError('bad_request', 'pair_phone needs a phone number')
      state.pairAs =
        typeof a.client_type === 'string' && typeof a.display === 'string' && a.display !== ''
          ? { clientType: a.client_type, display: a.display }
          : undefined
      return { code: await link.sock.requestPairingCode(a.phone) }
    }
    case 'joined_groups': {
      const link = state.link
      if (!link?.opened) throw new BridgeError('not_connected', 'not connected')
      return joinedGroups(lib, link.sock.query as never, a, ourJID)
    }
    case 'download_media':
      return downloadMedia(lib, a, { mediaBase: state.mediaBase })
    case 'media_retry_receipt': {
      const link = state.link
      if (!link?.opened) throw new BridgeError('not_connected', 'not connected')
      return sendMediaRetryReceipt(lib, link.sock as never, state.creds?.me?.id ?? '', a)
    }
    case 'decrypt_media_retry':
      return decryptMediaRetry(lib, a)
    case 'latest_version': {
      // A test never asks WhatsApp's web server.
      if (process.env[TEST_SWITCH] === '1') throw new BridgeError('failed', "WhatsApp Web's version is not looked up in tests")
      // The lookup answers its built-in version when it fails; that is a failure.
      const r = await fetchLatestWaWebVersion()
      if (!r.isLatest) throw new BridgeError('failed', `WhatsApp Web's version could not be read (${String(r.error ?? 'no answer')})`)
      return r.version
    }
    case 'download_history':
      return downloadHistory(historyLink(), a)
    case 'protocol_receipt':
      return protocolReceipt(historyLink(true), a)
    case 'server_error_receipt':
      return serverErrorReceipt(historyLink(true), a)
    case 'peer_message':
      return peerMessage(historyLink(true), a)
    default:
      throw new BridgeError('unknown_command', `unknown command ${cmd}`)
  }
}

// The link the history commands work on; sending needs it open.
function historyLink(open = false): HistoryLink {
  const link = state.link
  if (!link || (open && !link.opened)) throw new BridgeError('not_connected', 'not connected')
  const base = state.mediaBase
  return { sock: link.sock, me: () => state.creds?.me?.id ?? '', ...(base !== undefined ? { mediaBase: base } : {}) }
}

function isLoopbackURL(u: string): boolean {
  try {
    const url = new URL(u)
    return (url.protocol === 'ws:' || url.protocol === 'wss:') && (url.hostname === '127.0.0.1' || url.hostname === '[::1]')
  } catch {
    return false
  }
}


// A fake WhatsApp's root key, for the program's tests: taken only with a
// loopback address and only when the test switch is on, so that no
// connection the bridge trusts this way can leave the machine.
function trustTestRoot(a: JsonObject): void {
  if (a.root === undefined) return
  if (process.env[TEST_SWITCH] !== '1') throw new BridgeError('bad_request', 'a root key is for tests only')
  if (typeof a.root !== 'string' || typeof a.url !== 'string' || !isLoopbackURL(a.url)) {
    throw new BridgeError('bad_request', 'a root key needs a loopback address')
  }
  const key = Buffer.from(a.root, 'base64')
  if (key.length !== 32) throw new BridgeError('bad_request', 'a root key is 32 bytes')
  WA_CERT_DETAILS.PUBLIC_KEY = key as typeof WA_CERT_DETAILS.PUBLIC_KEY
}

// A fake media server's address, for the program's tests: like the root
// key, only on loopback and only under the test switch.
function testMediaBase(a: JsonObject): string | undefined {
  if (a.media_url === undefined) return undefined
  if (process.env[TEST_SWITCH] !== '1') throw new BridgeError('bad_request', 'a media address is for tests only')
  let url: URL | undefined
  try {
    url = typeof a.media_url === 'string' ? new URL(a.media_url) : undefined
  } catch {
    url = undefined
  }
  if (!url || url.protocol !== 'http:' || url.hostname !== '127.0.0.1') {
    throw new BridgeError('bad_request', 'a media address must be on 127.0.0.1')
  }
  return url.origin
}

function shutdown(): void {
  try {
    endLink()
  } finally {
    process.exit(0)
  }
}
