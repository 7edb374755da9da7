// The connection the bridge keeps up for the program: one socket of the
// library at a time, made with the program's credentials and connect
// arguments, its events turned into the program's (PROTOCOL.md, "Events"),
// made again after an ordinary drop, and ended when the program says.
import * as log from './log.js'
import { BridgeError, type Json, type JsonObject, type Wire } from './wire.js'
import { classifyClose, reconnectDelayMs, type Close } from './closes.js'
import { RawFirst, verdict } from './seam.js'
import { SOCKET_OPTIONS } from './options.js'
import { KeyStore, type KeyData } from './keystore.js'
import { mediaRetryEvent } from './media.js'
import { addsMe, contactEvent, groupChange, groupFromMetadata, groupInfo, PushNames } from './groups.js'
import type { HistoryLink } from './history.js'
import { onStanza, signalKeys, type BinaryNode, type HistoryLimits, type Lib, type PairAs, type Socket, type SocketConfig } from './library.js'

// How long the program may take to answer a key-store request.
const KV_DEADLINE_MS = 30_000
// How long the program may take to save a message, unless connect says.
const CONFIRM_DEADLINE_MS = 30_000

export type Creds = ReturnType<Lib['initAuthCreds']>

// The library writes an address's agent after '_', the program after '.'.
export function ourJID(s: string | undefined): string {
  if (!s) return ''
  return s.replace(/^([^@:_]*)_(\d+)/, '$1.$2')
}

// One socket of the library.
type Connection = {
  sock: Socket
  endedByUs: boolean
  opened: boolean
}

function versionTuple(v: Json | undefined): [number, number, number] | undefined {
  if (!Array.isArray(v) || v.length !== 3 || !v.every((n) => typeof n === 'number')) return undefined
  return v as [number, number, number]
}

function historyLimits(v: Json | undefined): HistoryLimits | undefined {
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

export class Link {
  creds: Creds | undefined
  private connectArgs: JsonObject | undefined
  private current: Connection | undefined
  private wanted = false // the program wants a connection
  private drops = 0 // ordinary drops in a row
  private retry: NodeJS.Timeout | undefined
  // The program's connect waits here for the link to open (or a QR code).
  private waiters: { resolve: () => void; reject: (e: Error) => void }[] = []
  private credsChain: Promise<unknown> = Promise.resolve()
  private pushNames = new PushNames()
  // Tests only: where media downloads go instead of WhatsApp's media host.
  mediaBase: string | undefined
  // How a pairing code's request names the device to the phone.
  pairAs: PairAs | undefined
  // The key store the library reads and writes, kept by the program and held
  // in memory here (keystore.ts). One set() of the library's transaction layer
  // is one request, which the program applies in one transaction.
  private keys: KeyStore

  constructor(
    readonly lib: Lib,
    private wire: Wire,
  ) {
    this.keys = new KeyStore({
      get: async (type: string, ids: string[]): Promise<Record<string, unknown>> => {
        const r = (await wire.request('kv_get', { type, ids }, KV_DEADLINE_MS)) as Record<string, string> | null
        const out: Record<string, unknown> = {}
        for (const id of ids) {
          const text = r?.[id]
          if (typeof text !== 'string') continue
          let v = this.decode(text)
          if (type === 'app-state-sync-key' && v) v = lib.proto.Message.AppStateSyncKeyData.fromObject(v as object)
          out[id] = v
        }
        return out
      },
      set: async (data: KeyData): Promise<void> => {
        const enc: JsonObject = {}
        for (const [type, items] of Object.entries(data)) {
          const t: JsonObject = {}
          for (const [id, v] of Object.entries(items ?? {})) t[id] = v === null || v === undefined ? null : this.encode(v)
          enc[type] = t
        }
        await wire.request('kv_set', { data: enc }, KV_DEADLINE_MS)
      },
    })
  }

  // Credentials and keys in the library's own JSON form.
  encode(v: unknown): string {
    return JSON.stringify(v, this.lib.BufferJSON.replacer)
  }
  decode(s: string): unknown {
    return JSON.parse(s, this.lib.BufferJSON.reviver)
  }

  // The open socket, if any; sending needs it open.
  socket(open = false): Socket | undefined {
    const c = this.current
    return c && (!open || c.opened) ? c.sock : undefined
  }

  isPaired(): boolean {
    return this.creds?.account !== undefined && this.creds?.account !== null
  }

  // connect: resolves once the connection is open, or a QR code went out.
  async connect(creds: string, a: JsonObject): Promise<void> {
    if (this.current && this.wanted) {
      if (this.current.opened) return
    } else {
      this.creds = this.decode(creds) as Creds
      // The program may have dropped the keys with the device they were for.
      this.keys.clear()
      this.connectArgs = a
      this.wanted = true
      this.drops = 0
      this.open()
    }
    await new Promise<void>((resolve, reject) => this.waiters.push({ resolve, reject }))
  }

  // reset: a new connection in place of the current one, when one is wanted.
  reset(): void {
    const wanted = this.wanted
    this.end()
    if (wanted) {
      this.wanted = true
      this.open()
    }
  }

  // Ends the connection and wants none.
  end(): void {
    this.wanted = false
    if (this.retry) clearTimeout(this.retry)
    this.retry = undefined
    const c = this.current
    if (!c) return
    c.endedByUs = true
    this.current = undefined
    void c.sock.end(undefined)
  }

  // The link the history commands work on; sending needs it open.
  history(open = false): HistoryLink {
    const sock = this.socket(open)
    if (!sock) throw new BridgeError('not_connected', 'not connected')
    const base = this.mediaBase
    return { sock, me: () => this.creds?.me?.id ?? '', ...(base !== undefined ? { mediaBase: base } : {}) }
  }

  private settleWaiters(err?: Error): void {
    const w = this.waiters
    this.waiters = []
    for (const x of w) {
      if (err) x.reject(err)
      else x.resolve()
    }
  }

  private saveCreds(): void {
    const text = this.encode(this.creds)
    this.credsChain = this.credsChain
      .then(() => this.wire.request('creds_set', { creds: text }, KV_DEADLINE_MS))
      .catch((e: unknown) => log.write('error', 'bridge', `saving the credentials failed: ${String(e)}`))
  }

  private afterCreds(fn: () => void): void {
    this.credsChain = this.credsChain.then(fn, fn)
  }

  private open(): void {
    const a = this.connectArgs
    if (!a || !this.creds) return
    const { lib, wire } = this
    const version = versionTuple(a.version)
    const browser = Array.isArray(a.browser) && a.browser.length === 3 ? (a.browser as [string, string, string]) : undefined
    const confirmMs = typeof a.confirm_ms === 'number' && a.confirm_ms > 0 ? a.confirm_ms : CONFIRM_DEADLINE_MS
    // eslint-disable-next-line prefer-const -- the seam's hooks refer to the connection made with it
    let c: Connection
    const seam = new RawFirst({
      me: () => ({ id: this.creds?.me?.id ?? '', lid: this.creds?.me?.lid ?? '' }),
      ask: async (op, fields) => verdict(await wire.request(op, fields, confirmMs)),
      end: (why) => {
        log.write('warn', 'bridge', `${why}; the connection ends so that WhatsApp delivers it again`)
        if (this.current === c) void c.sock.end(Object.assign(new Error(why), { output: { statusCode: 428 } }))
      },
      jid: ourJID,
      // The library holds back its events while an offline backlog drains,
      // each message's whole record among them, though the bridge takes its
      // messages from the seam: let them go once a message is through, so that
      // a long backlog neither piles up in memory nor is merged over and over.
      settled: () => {
        if (this.current === c && c.sock.ev.isBuffering()) c.sock.ev.flush()
      },
      warn: (text) => log.write('warn', 'bridge', text),
    })
    // The history the device asks the phone for (patch.mjs lets the library
    // announce it).
    const limits = historyLimits(a.history_limits)
    const config: SocketConfig = {
      ...SOCKET_OPTIONS,
      ...(limits ? { pellistanHistoryLimits: limits } : {}),
      // patch.mjs: the name a pairing code's request gives the device.
      pellistanPairAs: () => this.pairAs,
      auth: { creds: this.creds, keys: signalKeys(this.keys) },
      logger: log.libLogger('client'),
      ...(version ? { version } : {}),
      ...(browser ? { browser } : {}),
      ...(typeof a.url === 'string' ? { waWebSocketUrl: a.url } : {}),
      ...(typeof a.qr_timeout_ms === 'number' ? { qrTimeout: a.qr_timeout_ms } : {}),
      makeSignalRepository: (...r) => seam.repository(...r),
    }
    const sock = lib.default(config)
    c = { sock, endedByUs: false, opened: false }
    this.current = c
    const mine = () => this.current === c
    // The frame event comes before the library handles the stanza.
    onStanza(sock, 'frame', (f) => seam.onFrame(f))
    sock.ev.on('creds.update', (u) => {
      Object.assign(this.creds as object, u)
      this.saveCreds()
    })
    sock.ev.on('connection.update', (u) => {
      if (!mine()) return
      if (u.qr) {
        wire.event('qr', { code: u.qr })
        this.settleWaiters()
      }
      // Both follow the credentials they rest on, so the program has stored
      // the new identity when it hears of them.
      if (u.isNewLogin) this.afterCreds(() => wire.event('pair_success'))
      if (u.connection === 'open') {
        c.opened = true
        this.drops = 0
        this.afterCreds(() => {
          wire.event('connected')
          this.settleWaiters()
        })
      }
      if (u.connection === 'close') this.closed(c, u.lastDisconnect?.error)
    })
    sock.ev.on('contacts.update', (updates) => {
      for (const u of updates) {
        if (!u.id || typeof u.notify !== 'string') continue
        const change = this.pushNames.seen(u.id, u.notify)
        if (change) wire.event('push_name', { jid: ourJID(u.id), ...change })
      }
    })
    sock.ev.on('contacts.upsert', (contacts) => {
      for (const contact of contacts) {
        const ev = contactEvent(contact, ourJID)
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
      for (const u of updates) wire.event('media_retry', mediaRetryEvent(u, ourJID))
    })
    // Group notifications become stub messages; live messages come through
    // the seam, never from here.
    sock.ev.on('messages.upsert', ({ messages }) => {
      for (const m of messages) {
        const change = groupChange(lib, m, ourJID)
        if (change) wire.event('group_info', change)
      }
    })
    sock.ev.on('groups.upsert', (groups) => {
      for (const g of groups) wire.event('joined_group', { group: groupFromMetadata(g, ourJID) })
    })
    // Being added to a group that exists already is only a participant update.
    sock.ev.on('group-participants.update', (u) => {
      if (!addsMe(u, { id: this.creds?.me?.id, lid: this.creds?.me?.lid })) return
      groupInfo(lib, sock.query, u.id, ourJID).then(
        (group) => wire.event('joined_group', { group }),
        (e: unknown) => log.write('warn', 'bridge', `the group joined could not be read: ${String(e)}`),
      )
    })
    // The library keeps only "timeout" of a call's end reason and calls every
    // other end "terminate"; the stanza itself says why (rejected, accepted
    // elsewhere, …). Its listener runs as the stanza arrives, before the
    // library's call event, which waits on its offer cache first.
    const endReasons = new Map<string, string>()
    onStanza(sock, 'CB:call', (node) => {
      if (!mine()) return
      const end = lib.getBinaryNodeChild(node, 'terminate')
      const id = end?.attrs['call-id']
      if (!id) return
      if (endReasons.size >= 1000) endReasons.clear()
      endReasons.set(id, end.attrs.reason ?? '')
    })
    sock.ev.on('call', (calls) => {
      for (const call of calls) {
        const meta = {
          from: ourJID(call.chatId ?? call.from),
          creator: ourJID(call.from),
          call_id: call.id,
          timestamp: call.date instanceof Date ? call.date.getTime() : 0,
        }
        if (call.status === 'offer') wire.event('call_offer', meta)
        else if (call.status === 'terminate' || call.status === 'timeout') {
          const reason = endReasons.get(call.id) || call.status
          endReasons.delete(call.id)
          wire.event('call_terminate', { ...meta, reason })
        }
      }
    })
    // The server's count of what the device missed, before it comes, and the
    // count that came once it is all through: only on these raw stanzas. They
    // follow the connection's own event, whose segment they count for; a
    // connection that missed nothing counts nothing.
    const count = (node: BinaryNode, tag: string, attr: string): number => {
      const n = Number(lib.getBinaryNodeChild(node, tag)?.attrs[attr] ?? 0)
      return Number.isFinite(n) ? n : 0
    }
    let previewed = false
    onStanza(sock, 'CB:ib,,offline_preview', (node) => {
      if (!mine()) return
      previewed = true
      const fields = {
        total: count(node, 'offline_preview', 'count'),
        app_data_changes: count(node, 'offline_preview', 'appdata'),
        messages: count(node, 'offline_preview', 'message'),
        notifications: count(node, 'offline_preview', 'notification'),
        receipts: count(node, 'offline_preview', 'receipt'),
      }
      this.afterCreds(() => wire.event('offline_sync_preview', fields))
    })
    onStanza(sock, 'CB:ib,,offline', (node) => {
      if (!mine()) return
      const n = count(node, 'offline', 'count')
      if (previewed || n > 0) this.afterCreds(() => wire.event('offline_sync_completed', { count: n }))
    })
  }

  private closed(c: Connection, err: unknown): void {
    this.current = undefined
    const boom = err as { output?: { statusCode?: number }; message?: string; data?: unknown } | undefined
    const close = classifyClose({
      statusCode: boom?.output?.statusCode,
      message: boom?.message,
      data: boom?.data,
      endedByUs: c.endedByUs,
    })
    switch (close.kind) {
      case 'ended':
        this.settleWaiters(new BridgeError('closed', 'the connection was ended'))
        return
      case 'restart':
        this.open()
        return
      case 'disconnected': {
        // A connect the program waits for fails to it, which tries again in
        // its own time; a connection that was open is made again here.
        if (!c.opened && this.waiters.length > 0) this.wanted = false
        this.settleWaiters(new BridgeError('connect_failed', boom?.message ?? 'the connection closed'))
        if (c.opened) this.wire.event('disconnected')
        if (!this.wanted) return
        const wait = reconnectDelayMs(this.drops++)
        this.retry = setTimeout(() => {
          this.retry = undefined
          if (this.wanted && !this.current) this.open()
        }, wait)
        return
      }
      default:
        this.wanted = false
        this.settleWaiters(new BridgeError(close.kind, boom?.message ?? close.kind))
        this.wire.event(close.kind, closeFields(close, c.opened))
    }
  }
}
