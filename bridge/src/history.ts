// History from the phone and requests to it. The library runs in manual
// mode: it downloads no history blob by itself (never inside its message
// lock) and only hands the notification on, through the raw-first seam like
// any message. The program then asks for the blob with download_history, and
// the bridge writes its exact bytes, inflated, to the file the program names.
// The receipts the program sends when it has filed a blob, its request for a
// re-upload, and its peer requests to the own phone (older history, messages
// that did not decrypt) are the other commands here.
import { writeFile } from 'node:fs/promises'
import { inflate } from 'node:zlib'
import { promisify } from 'node:util'
import { createHash } from 'node:crypto'
// The protobuf runtime the library's schema is generated with.
import protobuf from 'protobufjs/minimal.js'
import {
  ALL_WA_PATCH_NAMES,
  DEFAULT_ORIGIN,
  encryptMediaRetryRequest,
  getMediaKeys,
  getUrlFromDirectPath,
  jidNormalizedUser,
  proto,
  type LIDMapping,
} from '@whiskeysockets/baileys'
import * as log from './log.js'
import { BridgeError, bytesArg, textArg, type Json, type JsonObject } from './wire.js'
import { Opener, type Keys } from './media.js'
import { receiptType, type Socket } from './library.js'

const inflateAsync = promisify(inflate)

// A history blob may take this long unless the program says.
const DOWNLOAD_DEADLINE_MS = 10 * 60_000

export type HistoryLink = {
  sock: Socket
  // The account's own address, as the library keeps it.
  me(): string
  // Tests only: the loopback address a fake WhatsApp serves media from,
  // used instead of WhatsApp's media host.
  mediaBase?: string
}

function ownJid(link: HistoryLink): string {
  const me = link.me()
  if (!me) throw new BridgeError('not_logged_in', 'not logged in')
  return jidNormalizedUser(me)
}

function failed(text: string): BridgeError {
  return new BridgeError('failed', `history download failed: ${text}`)
}

// The encrypted blob from the media server, whole. The library's own
// download can't be cancelled (destroying its stream leaves the request
// running), so the bridge fetches it itself and aborts the request at the
// deadline.
async function fetchBlob(url: string, deadlineMs: number): Promise<Buffer> {
  const abort = new AbortController()
  const timer = setTimeout(() => abort.abort(), deadlineMs)
  try {
    const res = await fetch(url, { signal: abort.signal, headers: { Origin: DEFAULT_ORIGIN } })
    if (!res.ok) {
      await res.body?.cancel()
      if (res.status === 404 || res.status === 410) {
        throw new BridgeError(`http${res.status}`, `download failed with status code ${res.status}`)
      }
      throw failed(`the media server answered ${res.status}`)
    }
    return Buffer.from(await res.arrayBuffer())
  } catch (e) {
    if (abort.signal.aborted) throw new BridgeError('deadline', `the history download took longer than ${deadlineMs} ms`)
    if (e instanceof BridgeError) throw e
    throw failed(e instanceof Error ? e.message : String(e))
  } finally {
    clearTimeout(timer)
  }
}

// The compressed blob out of the media server's file, opened and checked
// as any downloaded file is (its encrypted hash when named, and its MAC),
// then against the plain hash the notification names; the library's own
// download checks none of them.
async function openBlob(file: Buffer, n: proto.Message.IHistorySyncNotification): Promise<Buffer> {
  const keys = (await getMediaKeys(n.mediaKey as Uint8Array, 'md-msg-hist')) as Keys
  const parts: Buffer[] = []
  const opener = new Opener(keys, async (b) => {
    parts.push(b)
  })
  try {
    await opener.chunk(file)
    await opener.end(Buffer.from(n.fileEncSha256 ?? []))
  } catch (e) {
    throw failed(e instanceof Error ? e.message : String(e))
  }
  const plain = Buffer.concat(parts)
  if (n.fileSha256?.length && !createHash('sha256').update(plain).digest().equals(Buffer.from(n.fileSha256))) {
    throw failed('the blob does not match its hash')
  }
  return plain
}

// The phone-number to hidden-id pairs of a history record, read from its
// top-level fields alone: the rest of a big blob is the program's to decode.
export function lidMappings(history: Uint8Array): LIDMapping[] {
  const out: LIDMapping[] = []
  const r = protobuf.Reader.create(history)
  while (r.pos < r.len) {
    const tag = r.uint32()
    if (tag >>> 3 === 15 && (tag & 7) === 2) {
      const m = proto.PhoneNumberToLIDMapping.decode(r.bytes())
      if (m.pnJid && m.lidJid) out.push({ pn: m.pnJid, lid: m.lidJid })
    } else {
      r.skipType(tag & 7)
    }
  }
  return out
}

// download_history: the blob a notification names, or its inline payload,
// inflated and written as it is to the program's file.
export async function downloadHistory(link: HistoryLink, a: JsonObject): Promise<Json> {
  const n = proto.Message.HistorySyncNotification.decode(bytesArg(a, 'notification'))
  const path = textArg(a, 'path')
  const deadline = typeof a.deadline_ms === 'number' && a.deadline_ms > 0 ? a.deadline_ms : DOWNLOAD_DEADLINE_MS
  let compressed: Buffer
  if (n.initialHistBootstrapInlinePayload && n.initialHistBootstrapInlinePayload.length > 0) {
    compressed = Buffer.from(n.initialHistBootstrapInlinePayload)
  } else {
    if (!n.directPath || !n.mediaKey || n.mediaKey.length === 0) {
      throw new BridgeError('bad_request', 'the notification names no blob')
    }
    // A path on the media host, never another host.
    if (!n.directPath.startsWith('/') || n.directPath.startsWith('//')) {
      throw new BridgeError('bad_request', 'the notification names a blob off the media host')
    }
    const url = link.mediaBase ? link.mediaBase.replace(/\/$/, '') + n.directPath : getUrlFromDirectPath(n.directPath)
    compressed = await openBlob(await fetchBlob(url, deadline), n)
  }
  let plain: Buffer
  try {
    plain = await inflateAsync(compressed)
  } catch (e) {
    throw new BridgeError('failed', `the history blob does not inflate: ${e instanceof Error ? e.message : String(e)}`)
  }
  await writeFile(path, plain, { mode: 0o600 })
  // The library keeps its own pn-to-lid table for addressing; in manual mode
  // nobody else feeds it the blob's pairs.
  const pairs = lidMappings(plain)
  if (pairs.length > 0) {
    try {
      await link.sock.signalRepository.lidMapping.storeLIDPNMappings(pairs)
    } catch (e) {
      log.write('warn', 'history', `keeping the history blob's number mappings failed: ${String(e)}`)
    }
  }
  firstAppStateSync(link)
  return { bytes: plain.length }
}

// Manual mode skips the app-state sync the library would start after the
// first history; the bridge starts it once, after the first blob.
function firstAppStateSync(link: HistoryLink): void {
  const creds = link.sock.authState.creds
  if ((creds.accountSyncCounter ?? 0) > 0 || synced.has(link.sock)) return
  synced.add(link.sock)
  void link.sock
    .resyncAppState(ALL_WA_PATCH_NAMES, true)
    .then(() => link.sock.ev.emit('creds.update', { accountSyncCounter: (creds.accountSyncCounter ?? 0) + 1 }))
    .catch((e: unknown) => log.write('warn', 'history', `the first app-state sync failed: ${String(e)}`))
}
const synced = new WeakSet<object>()

// protocol_receipt: a receipt of the given type ("hist_sync") for a protocol
// message of the own phone.
export async function protocolReceipt(link: HistoryLink, a: JsonObject): Promise<Json> {
  const id = textArg(a, 'msg_id')
  const type = textArg(a, 'type')
  await link.sock.sendReceipt(ownJid(link), undefined, [id], receiptType(type))
  return null
}

// server_error_receipt: asks the phone to upload a history blob again.
export async function serverErrorReceipt(link: HistoryLink, a: JsonObject): Promise<Json> {
  const id = textArg(a, 'msg_id')
  const key = bytesArg(a, 'media_key')
  if (key.length !== 32) throw new BridgeError('bad_request', 'a media key is 32 bytes')
  const me = link.me()
  const node = encryptMediaRetryRequest({ id, remoteJid: ownJid(link), fromMe: true }, key, me)
  await link.sock.sendNode(node)
  return null
}

// peer_message: a peer-data request the program built, to the own phone.
export async function peerMessage(link: HistoryLink, a: JsonObject): Promise<Json> {
  ownJid(link)
  const m = proto.Message.decode(bytesArg(a, 'message'))
  const pdo = m.protocolMessage?.peerDataOperationRequestMessage
  if (m.protocolMessage?.type !== proto.Message.ProtocolMessage.Type.PEER_DATA_OPERATION_REQUEST_MESSAGE || !pdo) {
    throw new BridgeError('bad_request', 'a peer message is a peer-data request')
  }
  return { id: await link.sock.sendPeerDataOperationMessage(pdo) }
}
