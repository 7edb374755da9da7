// The fake WhatsApp's media side: a plain HTTP server on 127.0.0.1 that
// serves files encrypted the way WhatsApp stores uploads (AES-256-CBC under
// keys derived from the media key, then the first 10 bytes of the HMAC over
// IV and ciphertext), and the account's phone answering the device's
// requests to upload a file again.
//
//   const up = wa.media.upload(bytes, 'image')   { directPath, mediaKey, fileSha256, fileEncSha256, fileLength }
//   upload(bytes, type, { cut: n })             the server holds n bytes fewer than it should
//   upload(bytes, type, { badMac: true })       the MAC is wrong; the encrypted hash is the stored file's
//   upload(bytes, type, { stall: true })        the server sends half the file, then nothing more
//   wa.media.gone(directPath, 404 | 410)        the server answers that status for the path
//   wa.media.answerRetry(id, answer)            how the phone answers the device's re-upload request
//                                               for message id: { result: 'SUCCESS' | 'NOT_FOUND' |
//                                               'GENERAL_ERROR' | 'DECRYPTION_ERROR', mediaKey, directPath }
//                                               (on SUCCESS the file is served again at a new path,
//                                               which the answer names) or { errorCode, mediaKey }
//                                               (an error node)
import { createCipheriv, createHash, createHmac, randomBytes } from 'node:crypto'
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import { aesEncryptGCM, getBinaryNodeChild, getMediaKeys, hkdf, proto, type BinaryNode } from '@whiskeysockets/baileys'
import type { FakeServer } from './server.js'

export type MediaType = 'image' | 'video' | 'audio' | 'document'
export type Uploaded = { directPath: string; mediaKey: Buffer; fileSha256: Buffer; fileEncSha256: Buffer; fileLength: number }
export type UploadOptions = { cut?: number; badMac?: boolean; stall?: boolean }
export type RetryAnswer =
  | { result: keyof typeof proto.MediaRetryNotification.ResultType; mediaKey: Buffer; directPath?: string }
  | { errorCode: number; mediaKey: Buffer }
export type RetryRequest = { id: string; chat: string; fromMe: boolean; participant?: string }

function newPath(): string {
  const n = () => randomBytes(8).readBigUInt64BE().toString()
  return `/v/t62.7118-24/${n()}_${n()}_n.enc?ccb=11-4&oh=${randomBytes(16).toString('hex')}&oe=${randomBytes(4).toString('hex').toUpperCase()}`
}

// Encrypts a file as a sender's phone does before uploading it.
export async function encryptMedia(plain: Buffer, type: MediaType, mediaKey = randomBytes(32)) {
  const { iv, cipherKey, macKey } = (await getMediaKeys(mediaKey, type)) as { iv: Buffer; cipherKey: Buffer; macKey: Buffer }
  const aes = createCipheriv('aes-256-cbc', cipherKey, iv)
  const enc = Buffer.concat([aes.update(plain), aes.final()])
  const mac = createHmac('sha256', macKey).update(iv).update(enc).digest().subarray(0, 10)
  return { mediaKey, file: Buffer.concat([enc, mac]) }
}

const sha256 = (b: Buffer) => createHash('sha256').update(b).digest()

export class MediaServer {
  private files = new Map<string, Buffer>()
  private statuses = new Map<string, number>()
  private answers = new Map<string, RetryAnswer>()
  private stalled = new Set<string>()
  readonly retryRequests: RetryRequest[] = []
  // Other files served at the same address (the history blobs): each answers
  // a request for one of its paths and says so.
  private others: ((req: IncomingMessage, res: ServerResponse) => boolean)[] = []

  private constructor(
    private http: Server,
    private wa: FakeServer,
    private ownJid: string,
  ) {
    http.on('request', (req, res) => {
      const path = req.url ?? ''
      const status = this.statuses.get(path)
      const body = this.files.get(path)
      if (status === undefined && !body && this.others.some((answer) => answer(req, res))) return
      if (status !== undefined || !body) {
        res.writeHead(status ?? 404).end()
        return
      }
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length })
      if (this.stalled.has(path)) res.write(body.subarray(0, body.length >> 1))
      else res.end(body)
    })
    wa.on('stanza', (s: { node: BinaryNode }) => {
      if (s.node.tag === 'receipt' && s.node.attrs.type === 'server-error') this.retryAsked(s.node)
    })
  }

  static listen(wa: FakeServer, ownJid: string): Promise<MediaServer> {
    const http = createServer()
    return new Promise((resolve, reject) => {
      http.on('error', reject)
      http.listen(0, '127.0.0.1', () => resolve(new MediaServer(http, wa, ownJid)))
    })
  }

  alsoServe(answer: (req: IncomingMessage, res: ServerResponse) => boolean): void {
    this.others.push(answer)
  }

  get url(): string {
    const a = this.http.address()
    return `http://127.0.0.1:${typeof a === 'object' && a ? a.port : 0}`
  }

  async upload(plain: Buffer, type: MediaType, o: UploadOptions = {}): Promise<Uploaded> {
    const { mediaKey, file } = await encryptMedia(plain, type)
    let stored = file
    if (o.badMac) {
      stored = Buffer.from(file)
      stored.writeUInt8((stored.at(-1) ?? 0) ^ 0x01, stored.length - 1)
    }
    const declaredEnc = sha256(stored)
    if (o.cut) stored = stored.subarray(0, Math.max(0, stored.length - o.cut))
    const directPath = newPath()
    this.files.set(directPath, stored)
    if (o.stall) this.stalled.add(directPath)
    return { directPath, mediaKey, fileSha256: sha256(plain), fileEncSha256: declaredEnc, fileLength: plain.length }
  }

  gone(directPath: string, status: number): void {
    this.statuses.set(directPath, status)
  }

  answerRetry(id: string, answer: RetryAnswer): void {
    this.answers.set(id, answer)
  }

  // The device asked the phone, through the server, to upload a file again:
  // the phone answers as planned (nothing when no answer was planned).
  private retryAsked(receipt: BinaryNode): void {
    const id = receipt.attrs.id ?? ''
    const rmr = getBinaryNodeChild(receipt, 'rmr')
    const rmrAttrs = { jid: rmr?.attrs.jid ?? '', from_me: rmr?.attrs.from_me ?? 'false', ...(rmr?.attrs.participant ? { participant: rmr.attrs.participant } : {}) }
    this.retryRequests.push({ id, chat: rmrAttrs.jid, fromMe: rmrAttrs.from_me === 'true', ...(rmrAttrs.participant ? { participant: rmrAttrs.participant } : {}) })
    const answer = this.answers.get(id)
    if (!answer) return
    let content: BinaryNode[]
    if ('errorCode' in answer) {
      content = [{ tag: 'error', attrs: { code: String(answer.errorCode) } }]
    } else {
      let directPath: string | undefined
      if (answer.result === 'SUCCESS' && answer.directPath) {
        // The phone uploads the same encrypted file again, at a new path.
        directPath = newPath()
        const file = this.files.get(answer.directPath)
        if (file) this.files.set(directPath, file)
      }
      const plain = proto.MediaRetryNotification.encode({
        stanzaId: id,
        result: proto.MediaRetryNotification.ResultType[answer.result],
        ...(directPath ? { directPath } : {}),
      }).finish()
      const iv = randomBytes(12)
      const key = hkdf(answer.mediaKey, 32, { info: 'WhatsApp Media Retry Notification' })
      content = [
        {
          tag: 'encrypt',
          attrs: {},
          content: [
            { tag: 'enc_p', attrs: {}, content: Buffer.from(aesEncryptGCM(plain, key, iv, Buffer.from(id))) },
            { tag: 'enc_iv', attrs: {}, content: iv },
          ],
        },
      ]
    }
    this.wa.push({
      tag: 'notification',
      attrs: { from: this.ownJid, type: 'mediaretry', id, t: String(Math.floor(Date.now() / 1000)) },
      content: [...content, { tag: 'rmr', attrs: rmrAttrs }],
    })
  }

  stop(): Promise<void> {
    this.http.closeAllConnections()
    return new Promise((resolve) => this.http.close(() => resolve()))
  }
}
