// History and requests to the phone on the fake WhatsApp: history blobs
// encrypted as WhatsApp's are, served by the fake's media server, history
// notifications sent by the account's phone (the blob inline or by its path),
// and the phone's side of peer-data requests: it decrypts what the device
// asks and answers as a test tells it to.
//
//   const h = History.start(wa)            its blobs are served at wa.media.url
//   await h.notify(historyBytes, { inline, fail: 404, syncType, id })
//                                          the phone sends a notification for a
//                                          new blob; { id, notification, encSha256 }
//   await h.notifyAgain(id)                the same notification once more, with
//                                          a new message id
//   await h.peerRequest(n)                 the device's n-th peer request (0 first)
//   await h.resendAnswer(reqId, web)       the phone's answer to a request for a
//                                          message the device could not decrypt
//   h.downloads                            what the media server was asked for
import { createCipheriv, createHash, createHmac, randomBytes } from 'node:crypto'
import { deflateSync } from 'node:zlib'
import { getMediaKeys, proto, unpadRandomMax16, type BinaryNode } from '@whiskeysockets/baileys'
import type { FakeWhatsApp, Sent } from './index.js'

export type NotifyOptions = { inline?: boolean; fail?: number; syncType?: number; id?: string; sessionId?: string }
export type Notified = Sent & { notification: Uint8Array; encSha256: string; directPath: string }
export type PeerRequest = { id: string; device: string; request: proto.Message.IPeerDataOperationRequestMessage }
export type Download = { path: string; status: number }

const sha256 = (b: Uint8Array) => createHash('sha256').update(b).digest()

// A file as WhatsApp's media servers keep it: AES-CBC under keys derived
// from the media key, then the first 10 bytes of its HMAC.
export async function encryptMedia(plain: Uint8Array, mediaKey: Uint8Array, type: 'md-msg-hist'): Promise<Buffer> {
  const { iv, cipherKey, macKey } = await getMediaKeys(mediaKey, type)
  const aes = createCipheriv('aes-256-cbc', cipherKey, iv)
  const enc = Buffer.concat([aes.update(plain), aes.final()])
  const mac = createHmac('sha256', macKey as Uint8Array).update(iv).update(enc).digest().subarray(0, 10)
  return Buffer.concat([enc, mac])
}

export class History {
  readonly downloads: Download[] = []
  private files = new Map<string, { bytes?: Buffer; status: number }>()
  private notes = new Map<string, Uint8Array>()
  private requests: PeerRequest[] = []
  private waiters: (() => void)[] = []

  private constructor(private wa: FakeWhatsApp) {
    // The blobs are served by the fake's media server, as WhatsApp serves
    // them from its media host.
    wa.media.alsoServe((req, res) => {
      const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname
      const f = this.files.get(path)
      if (!f) return false
      this.downloads.push({ path, status: f.status })
      if (f.status !== 200 || !f.bytes) {
        res.writeHead(f.status)
        res.end()
        return true
      }
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(f.bytes.length) })
      res.end(f.bytes)
      return true
    })
    wa.server.on('stanza', (s: { node: BinaryNode; device?: string }) => {
      this.fromDevice(s.node, s.device).catch((e: unknown) => {
        // A request the phone can't read is a fault of the test's world.
        wa.server.faults.push(e)
        if (process.env.FAKEWA_DEBUG) process.stderr.write(`fake phone: ${String(e)}\n`)
      })
    })
  }

  static start(wa: FakeWhatsApp): History {
    return new History(wa)
  }

  // A notification for a new blob holding the record's bytes, from the phone.
  async notify(history: Uint8Array, o: NotifyOptions = {}): Promise<Notified> {
    const compressed = deflateSync(history)
    const n: proto.Message.IHistorySyncNotification = {
      syncType: o.syncType ?? proto.HistorySync.HistorySyncType.INITIAL_BOOTSTRAP,
      chunkOrder: 1,
      ...(o.sessionId ? { peerDataRequestSessionId: o.sessionId } : {}),
    }
    let directPath = ''
    let encSha256 = ''
    if (o.inline) {
      n.initialHistBootstrapInlinePayload = compressed
    } else {
      const mediaKey = randomBytes(32)
      const file = await encryptMedia(compressed, mediaKey, 'md-msg-hist')
      directPath = `/v/t62.36145-24/${randomBytes(8).toString('hex')}.enc`
      this.files.set(directPath, o.fail ? { status: o.fail } : { bytes: file, status: 200 })
      Object.assign(n, {
        mediaKey,
        directPath,
        fileSha256: sha256(compressed),
        fileEncSha256: sha256(file),
        fileLength: compressed.length,
        encHandle: randomBytes(6).toString('hex'),
      })
      encSha256 = sha256(file).toString('hex')
    }
    const notification = proto.Message.HistorySyncNotification.encode(n).finish()
    const sent = await this.sendNotification(notification, o.id)
    return { ...sent, notification, encSha256, directPath }
  }

  // A blob the phone uploaded again: its path serves the file from now on.
  serve(directPath: string, status: number): void {
    const f = this.files.get(directPath)
    if (f) f.status = status
  }

  async notifyAgain(id: string): Promise<Sent> {
    const n = this.notes.get(id)
    if (!n) throw new Error(`no notification ${id}`)
    return this.sendNotification(n)
  }

  private async sendNotification(notification: Uint8Array, id?: string): Promise<Sent> {
    const n = proto.Message.HistorySyncNotification.decode(notification)
    const msg = proto.Message.encode({
      protocolMessage: { type: proto.Message.ProtocolMessage.Type.HISTORY_SYNC_NOTIFICATION, historySyncNotification: n },
    }).finish()
    const sent = await this.wa.phone.sendAsMe(this.wa.phone.jid, msg, id ? { id } : {})
    this.notes.set(sent.id, notification)
    return sent
  }

  // What a linked device sent the phone as a peer message.
  private async fromDevice(node: BinaryNode, device: string | undefined): Promise<void> {
    if (node.tag !== 'message' || node.attrs.category !== 'peer' || !device || !Array.isArray(node.content)) return
    const enc = node.content.find((c) => c.tag === 'enc')
    if (!enc || !(enc.content instanceof Uint8Array)) return
    const padded = await this.wa.phone.party.repo.decryptMessage({
      jid: device,
      type: enc.attrs.type as 'pkmsg' | 'msg',
      ciphertext: enc.content,
    })
    const m = proto.Message.decode(unpadRandomMax16(padded))
    // The device sends its own messages wrapped as sent by a device.
    const request = (m.deviceSentMessage?.message ?? m).protocolMessage?.peerDataOperationRequestMessage
    if (!request) return
    this.requests.push({ id: node.attrs.id ?? '', device, request })
    for (const w of this.waiters.splice(0)) w()
  }

  async peerRequest(n: number): Promise<PeerRequest> {
    while (this.requests.length <= n) await new Promise<void>((resolve) => this.waiters.push(resolve))
    return this.requests[n] as PeerRequest
  }

  // The phone found the message a device asked for: it answers the request
  // with the message's stored record, wrapped in a peer-data response.
  async resendAnswer(requestId: string, web: proto.IWebMessageInfo): Promise<Sent> {
    const msg = proto.Message.encode({
      protocolMessage: {
        type: proto.Message.ProtocolMessage.Type.PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE,
        peerDataOperationRequestResponseMessage: {
          peerDataOperationRequestType: proto.Message.PeerDataOperationRequestType.PLACEHOLDER_MESSAGE_RESEND,
          stanzaId: requestId,
          peerDataOperationResult: [
            { placeholderMessageResendResponse: { webMessageInfoBytes: proto.WebMessageInfo.encode(web).finish() } },
          ],
        },
      },
    }).finish()
    return this.wa.phone.sendAsMe(this.wa.phone.jid, msg)
  }
}
