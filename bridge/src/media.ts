// Files on WhatsApp's media servers: downloads by direct path and media key,
// checked as the library does not (the encrypted file's SHA-256 and its MAC),
// the request that asks the phone to upload an expired file again, and the
// opening of the phone's answer. PROTOCOL.md describes the commands.
import { createDecipheriv, createHash, createHmac, timingSafeEqual } from 'node:crypto'
import { open } from 'node:fs/promises'
import { BridgeError, bytesArg, textArg, type Json, type JsonObject } from './wire.js'
import { mediaType as libraryMediaType, type Lib, type Socket } from './library.js'
export type Keys = { iv: Buffer; cipherKey: Buffer; macKey: Buffer }

// The MAC WhatsApp appends to an encrypted file: the first 10 bytes of
// HMAC-SHA256 over the IV and the ciphertext.
const MAC_LENGTH = 10
// How long a download may take when the program gives no deadline.
const DOWNLOAD_DEADLINE_MS = 30 * 60_000

function refuse(why: string): never {
  throw new BridgeError('hash_mismatch', why)
}

// Decrypts a stream of an encrypted file, holding back the trailing MAC, and
// checks the file's hash and MAC once it has all of it. The plain bytes go
// to write in pieces of about a megabyte.
export class Opener {
  private encHash = createHash('sha256')
  private mac: ReturnType<typeof createHmac>
  private aes: ReturnType<typeof createDecipheriv>
  private tail = Buffer.alloc(0)
  private pending: Buffer[] = []
  private pendingBytes = 0
  size = 0

  constructor(
    keys: Keys,
    private write: (b: Buffer) => Promise<void>,
  ) {
    this.mac = createHmac('sha256', keys.macKey).update(keys.iv)
    this.aes = createDecipheriv('aes-256-cbc', keys.cipherKey, keys.iv)
  }

  private cipher(b: Buffer): void {
    if (!b.length) return
    this.mac.update(b)
    this.keep(this.aes.update(b))
  }

  private keep(plain: Buffer): void {
    if (!plain.length) return
    this.pending.push(plain)
    this.pendingBytes += plain.length
    this.size += plain.length
  }

  private async flush(): Promise<void> {
    if (!this.pendingBytes) return
    const b = this.pending.length === 1 ? (this.pending[0] as Buffer) : Buffer.concat(this.pending, this.pendingBytes)
    this.pending = []
    this.pendingBytes = 0
    await this.write(b)
  }

  async chunk(c: Buffer): Promise<void> {
    this.encHash.update(c)
    // Everything but the last 10 bytes seen so far is ciphertext.
    if (c.length >= MAC_LENGTH) {
      this.cipher(this.tail)
      this.cipher(c.subarray(0, c.length - MAC_LENGTH))
      this.tail = Buffer.from(c.subarray(c.length - MAC_LENGTH))
    } else {
      const data = Buffer.concat([this.tail, c])
      this.cipher(data.subarray(0, Math.max(0, data.length - MAC_LENGTH)))
      this.tail = data.subarray(Math.max(0, data.length - MAC_LENGTH))
    }
    if (this.pendingBytes >= 1 << 20) await this.flush()
  }

  async end(encSha256: Buffer): Promise<void> {
    if (this.tail.length < MAC_LENGTH) refuse('the downloaded file is shorter than its MAC')
    if (encSha256.length && !this.encHash.digest().equals(encSha256)) {
      refuse('the downloaded file does not match its encrypted hash')
    }
    const mac = this.mac.digest().subarray(0, MAC_LENGTH)
    if (!timingSafeEqual(mac, this.tail)) refuse("the downloaded file's MAC is wrong")
    try {
      this.keep(this.aes.final())
    } catch {
      refuse('the downloaded file does not decrypt')
    }
    await this.flush()
  }
}

export type DownloadOptions = {
  // Where direct paths are fetched from instead of WhatsApp's media host
  // (tests only: a loopback address).
  mediaBase?: string
}

// download_media: fetches the file, checks it and writes the plain bytes to
// the file the program named. HTTP 404 and 410 are their own kinds.
export async function downloadMedia(lib: Lib, a: JsonObject, o: DownloadOptions): Promise<Json> {
  const directPath = textArg(a, 'direct_path')
  const mediaKey = bytesArg(a, 'media_key')
  const encSha256 = bytesArg(a, 'enc_sha256', true)
  const type = textArg(a, 'media_type')
  const path = textArg(a, 'path')
  const mediaType = libraryMediaType(type)
  if (!directPath.startsWith('/')) throw new BridgeError('bad_request', 'a direct path starts with "/"')
  const deadline = typeof a.deadline_ms === 'number' && a.deadline_ms > 0 ? a.deadline_ms : DOWNLOAD_DEADLINE_MS
  const keys = (await lib.getMediaKeys(mediaKey, mediaType)) as Keys
  const url = o.mediaBase ? o.mediaBase + directPath : lib.getUrlFromDirectPath(directPath)

  // The library takes no cancellation: the deadline aborts the request and
  // its body stream here.
  const abort = new AbortController()
  const timer = setTimeout(() => abort.abort(), deadline)
  const file = await open(path, 'w')
  let done = false
  try {
    let res: Response
    try {
      res = await fetch(url, { headers: { Origin: lib.DEFAULT_ORIGIN }, signal: abort.signal })
    } catch (e) {
      throw fetchFailure(e, abort.signal.aborted)
    }
    if (res.status === 404) throw new BridgeError('http404', 'download failed with status code 404')
    if (res.status === 410) throw new BridgeError('http410', 'download failed with status code 410')
    if (!res.ok || !res.body) throw new BridgeError('failed', `download failed with status code ${res.status}`)
    const opener = new Opener(keys, async (b) => {
      await file.write(b)
    })
    try {
      for await (const c of res.body as unknown as AsyncIterable<Uint8Array>) await opener.chunk(Buffer.from(c.buffer, c.byteOffset, c.byteLength))
    } catch (e) {
      if (e instanceof BridgeError) throw e
      throw fetchFailure(e, abort.signal.aborted)
    }
    await opener.end(encSha256)
    done = true
    return { size: opener.size }
  } finally {
    clearTimeout(timer)
    if (!done) await file.truncate(0).catch(() => {})
    await file.close()
  }
}

function fetchFailure(e: unknown, timedOut: boolean): BridgeError {
  if (timedOut) return new BridgeError('deadline', 'the download took longer than its deadline')
  const cause = (e as { cause?: { message?: string } })?.cause?.message
  return new BridgeError('failed', `download failed: ${cause ?? (e instanceof Error ? e.message : String(e))}`)
}

// media_retry_receipt: the server-error receipt that asks the phone to
// upload the file again. Sent without waiting for the phone's answer, which
// comes later as a media_retry event.
export async function sendMediaRetryReceipt(
  lib: Lib,
  sock: Pick<Socket, 'sendNode'>,
  me: string,
  a: JsonObject,
): Promise<Json> {
  const id = textArg(a, 'msg_id')
  const chat = textArg(a, 'chat')
  const key = {
    id,
    remoteJid: chat,
    fromMe: a.from_me === true,
    ...(a.is_group === true && typeof a.sender === 'string' && a.sender ? { participant: a.sender } : {}),
  }
  await sock.sendNode(lib.encryptMediaRetryRequest(key, bytesArg(a, 'media_key'), me))
  return null
}

// decrypt_media_retry: opens the phone's answer with the file's media key.
export function decryptMediaRetry(lib: Lib, a: JsonObject): Json {
  const id = textArg(a, 'msg_id')
  let n: { stanzaId?: string | null; directPath?: string | null; result?: number | null }
  try {
    n = lib.decryptMediaRetryData({ ciphertext: bytesArg(a, 'ciphertext'), iv: bytesArg(a, 'iv') }, bytesArg(a, 'media_key'), id)
  } catch (e) {
    throw new BridgeError('failed', `the phone's answer does not open: ${e instanceof Error ? e.message : String(e)}`)
  }
  const names = lib.proto.MediaRetryNotification.ResultType as unknown as Record<number, string>
  return {
    stanza_id: n.stanzaId ?? '',
    direct_path: n.directPath ?? '',
    result: names[n.result ?? 0] ?? 'GENERAL_ERROR',
  }
}

// The media-retry events the library emits, in the program's event form.
export type MediaUpdate = {
  key: { id?: string | null; remoteJid?: string | null; fromMe?: boolean | null; participant?: string | null }
  media?: { ciphertext: Uint8Array; iv: Uint8Array }
  error?: { data?: { code?: string | number } }
}

export function mediaRetryEvent(u: MediaUpdate, jid: (s: string | undefined) => string): JsonObject {
  const chat = jid(u.key.remoteJid ?? undefined)
  const ev: JsonObject = {
    chat,
    sender: jid(u.key.participant ?? undefined) || chat,
    message_id: u.key.id ?? '',
    from_me: u.key.fromMe === true,
    timestamp: Date.now(),
  }
  if (u.media) {
    ev.ciphertext = Buffer.from(u.media.ciphertext).toString('base64')
    ev.iv = Buffer.from(u.media.iv).toString('base64')
  } else {
    // An error node from the phone; without a code, a general failure.
    const code = Number(u.error?.data?.code ?? 0)
    ev.error_code = Number.isFinite(code) ? code : 0
  }
  return ev
}
