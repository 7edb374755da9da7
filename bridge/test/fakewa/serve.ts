// The fake WhatsApp as a program of its own, for tests whose client runs in
// another process (the bridge started by the program's tests):
//
//   node dist/test/fakewa/serve.mjs
//
// It starts the fake on 127.0.0.1 and writes one JSON line on stdout:
//   {"ready": true, "url": "ws://127.0.0.1:<port>/ws/chat", "port": N, "root": BASE64}
// where root is the public key the client must trust instead of WhatsApp's.
// Then it reads commands on stdin, one JSON object a line, and answers each
// on stdout: {"re": id, "ok": true, "result": …} or {"re": id, "ok": false,
// "error": TEXT}. It stops when stdin closes or on "stop".
//
//   {"id", "cmd": "scan", "qr"}                        → {"jid", "lid"}
//   {"id", "cmd": "enter_code", "code"}                → {"jid", "lid"}
//   {"id", "cmd": "send", "from": PN, "name"?, "lid"?, "group"?, "text" | "bytes": BASE64, "msg_id"?, "corrupt"?,
//    "bad_padding"?, "absent"?}                        → {"id", "plaintext": BASE64}
//   {"id", "cmd": "post", "newsletter": JID, "text" | "bytes": BASE64, "msg_id"?}
//                                                      → the same: a channel's post
//   {"id", "cmd": "send_as_me", "chat", "text" | "bytes": BASE64, "msg_id"?}
//                                                      → the same
//   {"id", "cmd": "heard_back", "from": PN}            → null
//   {"id", "cmd": "replay", "msg_id"}                  → null
//   {"id", "cmd": "lose_receipt", "msg_id"}            → null: its next receipt is lost
//   {"id", "cmd": "push", "node": STANZA}              → how many connections got it;
//     STANZA is {"tag", "attrs", "content": [STANZA…] | TEXT | {"bytes": BASE64}}
//   {"id", "cmd": "close_with", "close": CLOSE}        → null (see index.ts for CLOSE)
//   {"id", "cmd": "fail_next_login", "close": CLOSE}   → null
//   {"id", "cmd": "receipts" | "acks" | "nacks" | "deliveries"}
//                                                      → the records so far
//   {"id", "cmd": "until", "kind", "match": {field: value}, "skip"?: n}
//                                                      → the first such record
//                                                        (after skipping n)
//   {"id", "cmd": "count", "kind"}                     → how many records so far
//   {"id", "cmd": "device_keys"}                       → [{"jid", "keys": {NAME: BASE64}}]: every
//     key the server knows of each paired device (its noise, identity and
//     pre-keys, and the secret its pairing shared)
//   {"id", "cmd": "stop"}
//   and the media server's and groups' commands (serve_media.ts); the ready
//   line also names the media server: "media_url": "http://127.0.0.1:<port>",
//   which serves the history blobs too
//
// History and the phone's answers (history.ts):
//   {"id", "cmd": "send_history", "history": BASE64, "inline"?, "fail"?: 404 | 410,
//    "sync_type"?, "msg_id"?, "session_id"?}      → {"id", "plaintext", "notification", "enc_sha256", "direct_path"}
//   {"id", "cmd": "notify_again", "msg_id"}       → {"id", "plaintext"}: the same notification, a new id
//   {"id", "cmd": "serve_blob", "direct_path", "status"} → null
//   {"id", "cmd": "peer_request", "skip"?: n}      → {"id", "request": the peer-data request as JSON}
//   {"id", "cmd": "resend_answer", "request_id", "chat", "msg_id", "text", "t", "from_me"?, "participant"?}
//                                                  → {"id", "plaintext"}
//   {"id", "cmd": "downloads"}                     → [{"path", "status"}]
//
// The phone's app state (appstate.ts):
//   {"id", "cmd": "share_app_state_key"}          → {"id", "plaintext"}: the key shared with the device
//   {"id", "cmd": "app_state_contact", "jid", "full_name"} → {"version"}: a contact named, the device told
//   {"id", "cmd": "app_state_delete_for_me", "chat", "msg_id", "from_me", "participant"?} → {"version"}: a message deleted for me
//   {"id", "cmd": "app_state_syncs"}              → [{"name", "version"}]: what the device asked for
import { createInterface } from 'node:readline'
import type { BinaryNode } from '@whiskeysockets/baileys'
import { proto } from '@whiskeysockets/baileys'
import { start, type Content, type FakeWhatsApp, type Records } from './index.js'
import { mediaCommand } from './serve_media.js'
import { History } from './history.js'
import { AppState } from './appstate.js'

type Json = null | boolean | number | string | Json[] | { [k: string]: Json }
type Cmd = { [k: string]: unknown }

// A record as JSON: devices by their addresses, stanzas by their parts.
function plain<K extends keyof Records>(kind: K, r: Records[K]): Json {
  switch (kind) {
    case 'paired': {
      const d = r as Records['paired']
      return { jid: d.jid, lid: d.lid }
    }
    case 'delivery': {
      const d = r as Records['delivery']
      const encs = Array.isArray(d.node.content) ? d.node.content : []
      return {
        id: d.id,
        device: d.device,
        offline: d.offline,
        enc: encs.map((e) => ({ type: e.attrs.type ?? '', bytes: Buffer.from(e.content as Uint8Array).toString('base64') })),
      }
    }
    case 'stanza': {
      const s = r as Records['stanza']
      return { conn: s.conn, tag: s.node.tag, attrs: s.node.attrs }
    }
    default:
      return r as unknown as Json
  }
}

function content(c: Cmd): Content {
  if (typeof c.bytes === 'string') return Buffer.from(c.bytes, 'base64')
  if (typeof c.text === 'string') return { conversation: c.text }
  throw new Error('a message needs "text" or "bytes"')
}

// A stanza from JSON: {"tag", "attrs", "content": [stanzas] | TEXT | {"bytes": BASE64}}.
function node(j: unknown): BinaryNode {
  const n = j as { tag?: unknown; attrs?: unknown; content?: unknown }
  if (typeof n?.tag !== 'string') throw new Error('a stanza needs a "tag"')
  const attrs = Object.fromEntries(Object.entries((n.attrs ?? {}) as object).map(([k, v]) => [k, String(v)]))
  const c = n.content
  if (c === undefined || c === null) return { tag: n.tag, attrs }
  if (Array.isArray(c)) return { tag: n.tag, attrs, content: c.map(node) }
  if (typeof c === 'string') return { tag: n.tag, attrs, content: c }
  const b = (c as { bytes?: unknown }).bytes
  if (typeof b !== 'string') throw new Error('stanza content is stanzas, a text or {"bytes": BASE64}')
  return { tag: n.tag, attrs, content: Buffer.from(b, 'base64') }
}

function str(c: Cmd, name: string): string {
  const v = c[name]
  if (typeof v !== 'string') throw new Error(`"${name}" is missing`)
  return v
}

const kinds = ['receipt', 'ack', 'delivery', 'login', 'registration', 'codeRequest', 'paired', 'prekeys', 'closed', 'stanza', 'lost'] as const

function recordKind(c: Cmd): (typeof kinds)[number] {
  const kind = kinds.find((k) => k === c.kind)
  if (!kind) throw new Error(`no records of kind ${String(c.kind)}`)
  return kind
}

function matches(rec: Json, match: unknown): boolean {
  if (typeof match !== 'object' || match === null) return true
  const r = rec as { [k: string]: Json }
  return Object.entries(match as { [k: string]: unknown }).every(([k, v]) => r?.[k] === v)
}

async function run(wa: FakeWhatsApp, c: Cmd): Promise<Json> {
  const opts = {
    ...(typeof c.msg_id === 'string' ? { id: c.msg_id } : {}),
    ...(c.corrupt === true ? { corrupt: true } : {}),
    ...(c.bad_padding === true ? { badPadding: true } : {}),
    ...(c.absent === true ? { absent: true } : {}),
  }
  const sent = (s: { id: string; plaintext: Uint8Array }) => ({ id: s.id, plaintext: Buffer.from(s.plaintext).toString('base64') })
  switch (c.cmd) {
    case 'scan':
      return plain('paired', await wa.phone.scan(str(c, 'qr')))
    case 'enter_code':
      return plain('paired', await wa.phone.enterCode(str(c, 'code')))
    case 'send': {
      const who = wa.contact(str(c, 'from'), {
        ...(typeof c.name === 'string' ? { name: c.name } : {}),
        ...(typeof c.lid === 'string' ? { lid: c.lid } : {}),
      })
      return sent(typeof c.group === 'string' ? await who.sendToGroup(c.group, content(c), opts) : await who.send(content(c), opts))
    }
    case 'send_as_me':
      return sent(await wa.phone.sendAsMe(str(c, 'chat'), content(c), opts))
    case 'post':
      return sent(wa.post(str(c, 'newsletter'), content(c), opts))
    case 'heard_back':
      await wa.contact(str(c, 'from')).heardBack()
      return null
    case 'push':
      return wa.push(node(c.node))
    case 'replay':
      wa.replay(str(c, 'msg_id'))
      return null
    case 'lose_receipt':
      wa.loseReceipt(str(c, 'msg_id'))
      return null
    case 'close_with':
      wa.closeWith(c.close as never)
      return null
    case 'fail_next_login':
      wa.failNextLogin(c.close as never)
      return null
    case 'receipts':
      return wa.receipts().map((r) => plain('receipt', r))
    case 'acks':
      return wa.acks().map((r) => plain('ack', r))
    case 'nacks':
      return wa.nacks().map((r) => plain('ack', r))
    case 'deliveries':
      return wa.deliveries().map((r) => plain('delivery', r))
    case 'until': {
      const kind = recordKind(c)
      let skip = typeof c.skip === 'number' ? c.skip : 0
      return plain(kind, await wa.until(kind, (r) => matches(plain(kind, r), c.match) && skip-- <= 0))
    }
    case 'count': {
      return wa.server.log[recordKind(c)].length
    }
    case 'device_keys': {
      const b64 = (b: Uint8Array) => Buffer.from(b).toString('base64')
      return [...wa.server.devices.values()].map((d) => {
        const keys: { [k: string]: Json } = {
          noise: b64(d.noiseKey),
          adv_secret: b64(d.advSecret),
          identity: b64(d.bundle.identity),
          signed_pre_key: b64(d.bundle.signedPreKey.publicKey),
          signed_pre_key_signature: b64(d.bundle.signedPreKey.signature),
        }
        for (const [id, k] of d.preKeys) keys[`pre_key_${id}`] = b64(k)
        return { jid: d.jid, keys }
      })
    }
    default: {
      const r = await mediaCommand(wa, c)
      if (r !== undefined) return r
      return historyCommand(c)
    }
  }
}

async function historyCommand(c: Cmd): Promise<Json> {
  const sent = (s: { id: string; plaintext: Uint8Array }) => ({ id: s.id, plaintext: Buffer.from(s.plaintext).toString('base64') })
  switch (c.cmd) {
    case 'send_history': {
      const n = await history.notify(Buffer.from(str(c, 'history'), 'base64'), {
        ...(c.inline === true ? { inline: true } : {}),
        ...(typeof c.fail === 'number' ? { fail: c.fail } : {}),
        ...(typeof c.sync_type === 'number' ? { syncType: c.sync_type } : {}),
        ...(typeof c.msg_id === 'string' ? { id: c.msg_id } : {}),
        ...(typeof c.session_id === 'string' ? { sessionId: c.session_id } : {}),
      })
      return { ...sent(n), notification: Buffer.from(n.notification).toString('base64'), enc_sha256: n.encSha256, direct_path: n.directPath }
    }
    case 'notify_again':
      return sent(await history.notifyAgain(str(c, 'msg_id')))
    case 'serve_blob':
      history.serve(str(c, 'direct_path'), typeof c.status === 'number' ? c.status : 200)
      return null
    case 'peer_request': {
      const r = await history.peerRequest(typeof c.skip === 'number' ? c.skip : 0)
      return { id: r.id, request: proto.Message.PeerDataOperationRequestMessage.fromObject(r.request).toJSON() as Json }
    }
    case 'resend_answer': {
      const key: proto.IMessageKey = { remoteJid: str(c, 'chat'), id: str(c, 'msg_id'), fromMe: c.from_me === true }
      if (typeof c.participant === 'string') key.participant = c.participant
      const t = typeof c.t === 'number' ? c.t : Math.floor(Date.now() / 1000)
      return sent(await history.resendAnswer(str(c, 'request_id'), { key, messageTimestamp: t, message: { conversation: str(c, 'text') } }))
    }
    case 'downloads':
      return history.downloads as unknown as Json
    case 'share_app_state_key':
      return sent(await appState.shareKey())
    case 'app_state_contact':
      return { version: await appState.contact(str(c, 'jid'), str(c, 'full_name')) }
    case 'app_state_delete_for_me':
      return {
        version: await appState.deleteForMe(str(c, 'chat'), str(c, 'msg_id'), c.from_me === true, typeof c.participant === 'string' ? c.participant : undefined),
      }
    case 'app_state_syncs':
      return appState.syncs
    default:
      throw new Error(`unknown command ${String(c.cmd)}`)
  }
}

const wa = await start({ trust: false })
const history = History.start(wa)
const appState = AppState.start(wa)
const out = (obj: Json) => process.stdout.write(JSON.stringify(obj) + '\n')
out({ ready: true, url: wa.url, port: wa.port, root: wa.rootPublicKey.toString('base64'), media_url: wa.media.url })

const stop = async () => {
  await wa.stop()
  process.exit(0)
}
const lines = createInterface({ input: process.stdin })
lines.on('line', (line) => {
  let c: Cmd
  try {
    c = JSON.parse(line) as Cmd
  } catch {
    out({ re: null, ok: false, error: 'not a JSON line' })
    return
  }
  const id = (c.id ?? null) as Json
  if (c.cmd === 'stop') {
    out({ re: id, ok: true, result: null })
    void stop()
    return
  }
  run(wa, c).then(
    (result) => out({ re: id, ok: true, result }),
    (e: unknown) => out({ re: id, ok: false, error: e instanceof Error ? e.message : String(e) }),
  )
})
lines.on('close', () => void stop())
