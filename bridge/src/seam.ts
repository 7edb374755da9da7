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
import { createHash } from 'node:crypto'
import {
  DEFAULT_CONNECTION_CONFIG,
  MISSING_KEYS_ERROR_TEXT,
  decodeMessageNode,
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

// What a part of a message the program holds already decrypts to: an empty
// message, padded as the library expects, so that the library receipts the
// stanza and files nothing.
const HELD_ALREADY = Uint8Array.of(1)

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

  constructor(private hooks: SeamHooks) {}

  // The socket's 'frame' listener: comes before the library handles the stanza.
  onFrame(node: BinaryNode): void {
    if (node.tag !== 'message' || !Array.isArray(node.content)) return
    const encs = node.content
      .filter((c) => c.tag === 'enc' && c.content instanceof Uint8Array)
      .map((c) => c.content as Uint8Array)
    const failed = { reported: false, held: false }
    encs.forEach((c, index) => this.parts.set(c, { stanza: node, index, parts: encs, failed }))
  }

  repository(auth: RepoArgs[0], logger: RepoArgs[1], pnToLid: RepoArgs[2]): Repository {
    const inner = libraryRepository(auth, logger, pnToLid)
    const keys = auth.keys as unknown as TxKeys
    return {
      ...inner,
      lidMapping: inner.lidMapping,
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

  private async gate(keys: TxKeys, txKey: string, ciphertext: Uint8Array, decrypt: () => Promise<Uint8Array>): Promise<Uint8Array> {
    const part = this.parts.get(ciphertext)
    // Not from a stanza the bridge saw: nothing to gate.
    if (!part) return decrypt()
    const last = part.index === part.parts.length - 1
    const out = await keys.transaction(async () => {
      const id = partID(ciphertext)
      let plain: Uint8Array
      if (!last) {
        const kept = (await keys.get(BUFFER_TYPE, [id]))[id]
        if (kept instanceof Uint8Array) return kept
      }
      try {
        plain = await decrypt()
      } catch (err) {
        if (await this.undecryptable(part, err)) return HELD_ALREADY
        throw err
      }
      if (!last) {
        await keys.set({ [BUFFER_TYPE]: { [id]: Buffer.from(plain) } })
        return plain
      }
      const earlier = part.parts.slice(0, -1).map(partID)
      const kept = earlier.length > 0 ? await keys.get(BUFFER_TYPE, earlier) : {}
      const pieces: Uint8Array[] = []
      for (const e of earlier) {
        const k = kept[e]
        if (k instanceof Uint8Array) pieces.push(unpadRandomMax16(k))
      }
      pieces.push(unpadRandomMax16(plain))
      const raw = Buffer.concat(pieces.filter((p) => !keyMaterialOnly(p)))
      if (raw.length > 0 || pieces.every((p) => !keyMaterialOnly(p))) {
        let saved = false
        try {
          saved = (
            await this.hooks.ask('message', {
              info: this.info(part.stanza),
              raw: raw.toString('base64'),
              retry: this.retry(part.stanza),
            })
          ).saved
        } catch (e) {
          this.fail(`the program did not confirm a message: ${e instanceof Error ? e.message : String(e)}`)
        }
        if (!saved) this.fail('the program did not save a message')
      }
      if (earlier.length > 0) await keys.set({ [BUFFER_TYPE]: Object.fromEntries(earlier.map((e) => [e, null])) })
      return plain
    }, txKey)
    this.hooks.settled()
    return out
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
