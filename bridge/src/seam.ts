// Raw-first: a message is the program's before WhatsApp hears it arrived.
//
// The library sends a message's delivery receipt as soon as it has decrypted
// it, before anything of ours runs. So the bridge gives the socket a Signal
// repository of its own (the makeSignalRepository option) that wraps the two
// decrypt calls: each runs inside an outer key-store transaction, and the
// exact plaintext goes to the program, with the message info read from the
// stanza itself, while the transaction is still open. Only when the program
// answers that it saved the message does the wrapper return: the Signal state
// commits and the library sends the receipt. Not saved, an error, or no answer
// in time: the wrapper ends the socket first and then throws, so nothing
// commits and the library finds the socket closed (no receipt, no retry
// receipt, no NACK); WhatsApp delivers the stanza again after the reconnect,
// and it decrypts again.
//
// A stanza with several encrypted parts (a group message whose sender key
// comes in a 1:1 part) commits each part but the last with its plaintext kept
// in the session store (the key type below), so a redelivered stanza serves
// those parts from there; the last part sends all of them and clears them in
// its own commit.
//
// Key shares and sender keys are key material: parts that carry nothing else
// never go to the program, and a stanza of nothing else is confirmed here.
//
// Bytes that decrypt but are no message (their padding doesn't come off, or
// they don't decode) go to the program as they are, marked unreadable; once
// it has kept them, the library is handed an empty message in their place,
// which it receipts like any other, so that nothing behind them waits.
//
// A plaintext part (a channel's post) is never decrypted: the library only
// looks up its sender's hidden id (through the repository's mapping store)
// before it decodes and acknowledges it. That look-up is where such a stanza
// goes to the program first. A stanza with no part at all ("absent from
// node") can't be held back; it goes to the program as an undecryptable one
// as soon as it arrives.
import { createHash } from 'node:crypto'
import {
  DEFAULT_CONNECTION_CONFIG,
  MISSING_KEYS_ERROR_TEXT,
  decodeMessageNode,
  getBinaryNodeChildren,
  isJidGroup,
  jidNormalizedUser,
  proto,
  unpadRandomMax16,
  type BinaryNode,
} from '@whiskeysockets/baileys'
import type { Json, JsonObject } from './wire.js'

export const BUFFER_TYPE = 'raw-first-buffer'

const libraryRepository = DEFAULT_CONNECTION_CONFIG.makeSignalRepository
type RepoArgs = Parameters<typeof libraryRepository>
type Repository = ReturnType<typeof libraryRepository>

type TxKeys = {
  transaction<T>(work: () => Promise<T>, key: string): Promise<T>
  get(type: string, ids: string[]): Promise<Record<string, unknown>>
  set(data: Record<string, Record<string, unknown>>): Promise<void>
}

// One encrypted part of an indexed stanza.
// failed is the stanza's: whether a part that did not decrypt was reported,
// and whether the program answered that it holds the message already.
type Part = { stanza: BinaryNode; index: number; parts: Uint8Array[]; failed: { reported: boolean; held: boolean } }

// What the library is handed for a part it must file nothing of (a message
// the program holds already, or bytes that are no message): an empty
// message, padded as the library expects, which it receipts.
const EMPTY_MESSAGE = Uint8Array.of(1)

// A stanza of plaintext parts, waiting for the library to look up its sender.
type Plain = { stanza: BinaryNode; parts: Uint8Array[] }

// Unavailable stanzas that are no message of the account's: copies fanned
// out to every device for a bot, a hosted account or a view-once message,
// which the phone holds. The library files and asks for none of them.
const FANOUT = new Set(['view_once', 'bot_unavailable_fanout', 'hosted_unavailable_fanout', 'view_once_unavailable_fanout'])

// The bytes without their padding; undefined when it doesn't come off.
function unpadded(b: Uint8Array): Uint8Array | undefined {
  try {
    return unpadRandomMax16(b)
  } catch {
    return undefined
  }
}

function decodes(b: Uint8Array): boolean {
  try {
    proto.Message.decode(b)
    return true
  } catch {
    return false
  }
}

// Why a decrypted part is no message, or '' when it is one.
function unreadable(plain: Uint8Array): string {
  const u = unpadded(plain)
  if (!u) return "its padding doesn't come off"
  return decodes(u) ? '' : 'its bytes are not a WhatsApp message'
}

export type SeamHooks = {
  // The account's own addresses, for reading the stanza.
  me(): { id: string; lid: string }
  // Asks the program; resolves with its verdict, rejects when it gives none in time.
  ask(op: 'message' | 'undecryptable', fields: JsonObject): Promise<Verdict>
  // Ends the socket before anything commits.
  end(why: string): void
  // The library's addresses in the program's form.
  jid(s: string | undefined): string
  // A gated message is through, before the library goes on with it.
  settled(): void
  // Tells of what went wrong where nothing can be held back.
  warn(text: string): void
}

function partID(ciphertext: Uint8Array): string {
  return createHash('sha256').update(ciphertext).digest('hex')
}

// True for a message that carries only key material: a sender key, a key
// share, and the context every message may carry.
export function keyMaterialOnly(bytes: Uint8Array): boolean {
  let m: proto.IMessage
  try {
    m = proto.Message.decode(bytes)
  } catch {
    return false
  }
  const inner = m.deviceSentMessage?.message ?? m
  const fields = Object.keys(proto.Message.toObject(inner as proto.Message)).filter((k) => k !== 'messageContextInfo')
  if (fields.length === 0) return false
  return fields.every(
    (k) =>
      k === 'senderKeyDistributionMessage' ||
      (k === 'protocolMessage' && inner.protocolMessage?.type === proto.Message.ProtocolMessage.Type.APP_STATE_SYNC_KEY_SHARE),
  )
}

export class RawFirst {
  // Each encrypted part's bytes, as the library will pass them to decrypt.
  private parts = new WeakMap<Uint8Array, Part>()
  // Stanzas of plaintext parts by their sender, as the library names it.
  private plain = new Map<string, Plain[]>()

  constructor(private hooks: SeamHooks) {}

  // The socket's 'frame' listener: comes before the library handles the stanza.
  onFrame(node: BinaryNode): void {
    if (node.tag !== 'message') return
    const content = Array.isArray(node.content) ? node.content : []
    const bytesOf = (tag: string) =>
      content.filter((c) => c.tag === tag && c.content instanceof Uint8Array).map((c) => c.content as Uint8Array)
    const encs = bytesOf('enc')
    const plains = bytesOf('plaintext')
    const failed = { reported: false, held: false }
    encs.forEach((c, index) => this.parts.set(c, { stanza: node, index, parts: encs, failed }))
    if (plains.length > 0) this.expectPlain(node, plains)
    if (encs.length === 0 && plains.length === 0) this.absent(node)
  }

  repository(auth: RepoArgs[0], logger: RepoArgs[1], pnToLid: RepoArgs[2]): Repository {
    const inner = libraryRepository(auth, logger, pnToLid)
    const keys = auth.keys as unknown as TxKeys
    const mapping = inner.lidMapping
    // The library looks up a plaintext stanza's sender here right before it
    // decodes and acknowledges the stanza; the stanza is the program's first.
    const getLIDForPN = async (jid: string) => {
      await this.plainFirst(jid)
      return mapping.getLIDForPN(jid)
    }
    const lidMapping = new Proxy(mapping, {
      get(target, name) {
        if (name === 'getLIDForPN') return getLIDForPN
        const v = Reflect.get(target, name, target) as unknown
        return typeof v === 'function' ? (v as (...a: unknown[]) => unknown).bind(target) : v
      },
    })
    return {
      ...inner,
      lidMapping,
      decryptMessage: (o: Parameters<Repository['decryptMessage']>[0]) =>
        this.gate(keys, o.jid, o.ciphertext, () => inner.decryptMessage(o)),
      decryptGroupMessage: (o: Parameters<Repository['decryptGroupMessage']>[0]) =>
        this.gate(keys, o.group, o.msg, () => inner.decryptGroupMessage(o)),
    }
  }

  private info(stanza: BinaryNode): JsonObject {
    const me = this.hooks.me()
    const { fullMessage, author } = decodeMessageNode(stanza, me.id, me.lid)
    const k = fullMessage.key
    const chat = jidNormalizedUser(k.remoteJid ?? '')
    const alt = k.participantAlt ?? k.remoteJidAlt
    const info: JsonObject = {
      Chat: this.hooks.jid(chat),
      Sender: this.hooks.jid(author),
      IsFromMe: !!k.fromMe,
      IsGroup: isJidGroup(chat) === true,
      ID: k.id ?? '',
      PushName: fullMessage.pushName ?? '',
      Timestamp: Number(fullMessage.messageTimestamp ?? 0) * 1000,
    }
    if (alt) info.SenderAlt = this.hooks.jid(alt)
    return info
  }

  private retry(stanza: BinaryNode): number {
    const encs = Array.isArray(stanza.content) ? stanza.content : []
    const n = Number(encs.find((c) => c.tag === 'enc' && c.attrs.count)?.attrs.count ?? 0)
    return Number.isFinite(n) ? n : 0
  }

  private fail(why: string): never {
    this.hooks.end(why)
    throw new Error(why)
  }

  // Asks the program to save a message; ends the socket first and throws
  // when it doesn't.
  private async save(stanza: BinaryNode, raw: Uint8Array, why: string): Promise<void> {
    const fields: JsonObject = { info: this.info(stanza), raw: Buffer.from(raw).toString('base64'), retry: this.retry(stanza) }
    if (why) fields.unreadable = why
    let saved = false
    try {
      saved = (await this.hooks.ask('message', fields)).saved
    } catch (e) {
      this.fail(`the program did not confirm a message: ${e instanceof Error ? e.message : String(e)}`)
    }
    if (!saved) this.fail('the program did not save a message')
  }

  private async gate(keys: TxKeys, txKey: string, ciphertext: Uint8Array, decrypt: () => Promise<Uint8Array>): Promise<Uint8Array> {
    const part = this.parts.get(ciphertext)
    // Only what the frame index holds is decrypted: a part the bridge did not
    // see come in would go ungated, its receipt sent with nothing saved.
    if (!part) this.fail('a message part came to be decrypted that the bridge did not see arrive')
    const last = part.index === part.parts.length - 1
    // The library files what it is handed: nothing of a part that is no message.
    const forLibrary = (plain: Uint8Array) => (unreadable(plain) ? EMPTY_MESSAGE : plain)
    const out = await keys.transaction(async () => {
      const id = partID(ciphertext)
      let plain: Uint8Array
      if (!last) {
        const kept = (await keys.get(BUFFER_TYPE, [id]))[id]
        if (kept instanceof Uint8Array) return forLibrary(kept)
      }
      try {
        plain = await decrypt()
      } catch (err) {
        if (await this.undecryptable(part, err)) return EMPTY_MESSAGE
        throw err
      }
      if (!last) {
        await keys.set({ [BUFFER_TYPE]: { [id]: Buffer.from(plain) } })
        return forLibrary(plain)
      }
      const earlier = part.parts.slice(0, -1).map(partID)
      const kept = earlier.length > 0 ? await keys.get(BUFFER_TYPE, earlier) : {}
      const decrypted: Uint8Array[] = []
      for (const e of earlier) {
        const k = kept[e]
        if (k instanceof Uint8Array) decrypted.push(k)
      }
      decrypted.push(plain)
      // Bytes that are no message go as they came, padding and all.
      const why = decrypted.map(unreadable).find((w) => w !== '') ?? ''
      const pieces = decrypted.map((d) => unpadded(d) ?? d)
      const raw = Buffer.concat(pieces.filter((p) => !keyMaterialOnly(p)))
      if (raw.length > 0 || pieces.every((p) => !keyMaterialOnly(p))) await this.save(part.stanza, raw, why)
      if (earlier.length > 0) await keys.set({ [BUFFER_TYPE]: Object.fromEntries(earlier.map((e) => [e, null])) })
      return forLibrary(plain)
    }, txKey)
    this.hooks.settled()
    return out
  }

  private expectPlain(stanza: BinaryNode, parts: Uint8Array[]): void {
    let sender: string
    try {
      const me = this.hooks.me()
      sender = decodeMessageNode(stanza, me.id, me.lid).author
    } catch {
      return // the library refuses the stanza as well
    }
    // Taken out as the library comes to each; the connection's seam goes
    // with the connection.
    this.plain.set(sender, [...(this.plain.get(sender) ?? []), { stanza, parts }])
  }

  // Every plaintext stanza of this sender that came in so far goes to the
  // program, in the order they came: the one the library is about to
  // acknowledge is among them, whatever order it takes them in.
  private async plainFirst(sender: string): Promise<void> {
    const waiting = this.plain.get(sender)
    if (!waiting) return
    this.plain.delete(sender)
    for (const p of waiting) {
      const raw = Buffer.concat(p.parts)
      await this.save(p.stanza, raw, decodes(raw) ? '' : 'its bytes are not a WhatsApp message')
    }
    this.hooks.settled()
  }

  // A message stanza without any part: WhatsApp has it, the device got none
  // of it. The library acknowledges it without asking anyone, so it is told
  // to the program at once; a failure can only be logged.
  private absent(stanza: BinaryNode): void {
    if (getBinaryNodeChildren(stanza, 'unavailable').some((u) => FANOUT.has(u.attrs.type ?? ''))) return
    let info: JsonObject
    try {
      info = this.info(stanza)
    } catch {
      return // the library refuses the stanza as well
    }
    this.hooks.ask('undecryptable', { info, unavailable: true }).then(
      (v) => {
        if (!v.saved) this.hooks.warn(`the program did not save the stanza without content ${String(info.ID)}`)
      },
      (e: unknown) => this.hooks.warn(`the program did not confirm the stanza without content ${String(info.ID)}: ${String(e)}`),
    )
  }

  // A part that does not decrypt is the program's too, once a stanza.
  // True when the program holds the message already: a stanza that came again
  // because its receipt never reached WhatsApp, after its Signal state had
  // committed. Then every part of it stands for nothing more, and the library
  // receipts it instead of asking the sender and the phone for it again.
  // A part whose keys were used already (a first message's pre-key message
  // comes to that) is such a copy, or one of key material the bridge kept to
  // itself: the program is asked only whether it holds it, and files nothing
  // when it doesn't; the library then NACKs it.
  private async undecryptable(part: Part, err: unknown): Promise<boolean> {
    const text = err instanceof Error ? err.message : String(err)
    if (part.failed.held) return true
    if (part.failed.reported) return false
    const used = text.includes(MISSING_KEYS_ERROR_TEXT)
    // A copy not held files nothing, so another part that fails is still asked about.
    part.failed.reported = !used
    const fields: JsonObject = { info: this.info(part.stanza), unavailable: false }
    if (used) fields.keys_used = true
    let v: Verdict = { saved: false, held: false }
    try {
      v = await this.hooks.ask('undecryptable', fields)
    } catch (e) {
      this.fail(`the program did not confirm an undecryptable message: ${e instanceof Error ? e.message : String(e)}`)
    }
    if (!v.saved) this.fail('the program did not save an undecryptable message')
    part.failed.held = v.held
    return v.held
  }
}

// The program's answer to a message or an undecryptable one: saved, and for
// the latter whether it holds that message already.
export type Verdict = { saved: boolean; held: boolean }

export function verdict(result: Json): Verdict {
  const o = typeof result === 'object' && result !== null && !Array.isArray(result) ? result : {}
  return { saved: o.saved === true, held: o.saved === true && o.held === true }
}
