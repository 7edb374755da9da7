// Where the bridge meets the linked-device library: the library's own types
// for what the bridge hands it and takes from it, and the few conversions
// from the program's arguments into them. The other modules take these types
// from here instead of casting, so that an upgrade of the pinned library that
// changes one of them fails to build rather than at run time.
import type makeWASocket from '@whiskeysockets/baileys'
import type {
  BinaryNode,
  MediaType,
  MessageReceiptType,
  SignalDataSet,
  SignalDataTypeMap,
  SignalKeyStore,
  UserFacingSocketConfig,
} from '@whiskeysockets/baileys'
import { BridgeError } from './wire.js'
import type { KeyData, KeyPipe } from './keystore.js'

export type { BinaryNode }
export type Lib = typeof import('@whiskeysockets/baileys')
export type Socket = ReturnType<typeof makeWASocket>
// The library's query: a stanza out, the answering stanza back.
export type Query = Socket['query']

// What patch.mjs lets the socket's config carry beside the library's own.
export type HistoryLimits = { fullSyncDaysLimit?: number; fullSyncSizeMbLimit?: number; storageQuotaMb?: number }
export type PairAs = { clientType: string; display: string }
export type SocketConfig = UserFacingSocketConfig & {
  // The history the device asks the phone for.
  pellistanHistoryLimits?: HistoryLimits
  // The name a pairing code's request gives the device.
  pellistanPairAs?: () => PairAs | undefined
}

// The socket's raw listeners (the frame event and the "CB:" ones) are
// handed whatever the library decoded; only stanzas go on.
export function isBinaryNode(v: unknown): v is BinaryNode {
  if (typeof v !== 'object' || v === null || v instanceof Uint8Array) return false
  const n = v as { tag?: unknown; attrs?: unknown }
  return typeof n.tag === 'string' && typeof n.attrs === 'object' && n.attrs !== null
}

export function onStanza(sock: Socket, event: string, fn: (node: BinaryNode) => void): void {
  sock.ws.on(event, (node: unknown) => {
    if (isBinaryNode(node)) fn(node)
  })
}

// The media types the program downloads, each one the library derives keys for.
const MEDIA_TYPES = ['image', 'video', 'audio', 'document'] as const satisfies readonly MediaType[]

export function mediaType(s: string): (typeof MEDIA_TYPES)[number] {
  const t = MEDIA_TYPES.find((m) => m === s)
  if (!t) throw new BridgeError('bad_request', `unknown media type ${s}`)
  return t
}

// The receipt types the library sends.
const RECEIPT_TYPES = ['read', 'read-self', 'hist_sync', 'peer_msg', 'sender', 'inactive', 'played'] as const satisfies readonly MessageReceiptType[]

export function receiptType(s: string): (typeof RECEIPT_TYPES)[number] {
  const t = RECEIPT_TYPES.find((r) => r === s)
  if (!t) throw new BridgeError('bad_request', `unknown receipt type ${s}`)
  return t
}

// The key store as the library asks for it, over the bridge's own
// (keystore.ts): the values are the library's, as it wrote them.
export function signalKeys(store: KeyPipe): SignalKeyStore {
  return {
    get: async <T extends keyof SignalDataTypeMap>(type: T, ids: string[]) =>
      (await store.get(type, ids)) as { [id: string]: SignalDataTypeMap[T] },
    set: (data: SignalDataSet) => {
      const out: KeyData = {}
      for (const [type, items] of Object.entries(data)) out[type] = items ?? {}
      return store.set(out)
    },
  }
}
