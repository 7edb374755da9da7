// A fake WhatsApp for tests: a server on 127.0.0.1 and the phones around it,
// built from the linked-device library's own primitives (its Noise
// handshake, binary-node codec and Signal repository). Nothing here ever
// reaches WhatsApp: the server listens on a loopback port of its own, and the
// library trusts it only because start() swaps a test root key into the
// library's certificate check (stop() puts the real one back).
//
//   const wa = await start()                  // listens on 127.0.0.1, port 0
//   const sock = makeWASocket({ waWebSocketUrl: wa.url, auth, ... })
//   wa.rootPublicKey       the test root, for a client in another process
//                          (start({ trust: false }) there, trustRoot(key) in it)
//
// Pairing and login
//   wa.url                 ws://127.0.0.1:<port>/ws/chat, for waWebSocketUrl
//   wa.phone.scan(qr)      the account's phone scans a QR code the device
//                          showed: pair-success goes out, the phone checks the
//                          device's signature, then the server ends the
//                          connection with 515 and waits for the login
//   wa.phone.enterCode(code) the same for a device that asked for a pairing
//                          code (requestPairingCode): primary_hello goes out,
//                          the device's companion_finish comes back, then
//                          pair-success and 515 as above
//   A later connection with the stored credentials logs in (and replaces
//   the device's older connection with a conflict); unknown devices
//   and wrong noise keys get failure 401.
//
// Messages (each returns { id, plaintext }; plaintext is the exact protobuf
// bytes the device must decrypt, before padding)
//   wa.contact(pn, { name }).send(content)          1:1: pkmsg, and pkmsg again
//                                                    until .heardBack(), msg after
//   wa.contact(pn).sendToGroup(groupJid, content)    skmsg, with the sender key
//                                                    in a pkmsg/msg part the
//                                                    first time
//   wa.phone.sendAsMe(chatJid, content)              from the account's phone,
//                                                    wrapped as deviceSentMessage
//   wa.post(newsletterJid, content)                  a channel's post: a plaintext
//                                                    part, not encrypted
//   content is a proto.IMessage, or the exact bytes to send as they are.
//   send(content, { corrupt: true }) spoils the ciphertext (undecryptable);
//   { badPadding: true } sends the bytes with a padding that doesn't come
//   off; { absent: true } sends a stanza without any part ("absent from
//   node").
//   A stanza stays queued for the device until it sends a receipt (a retry
//   receipt too) or an ack (a NACK too). A device that logs in gets an
//   <ib><offline_preview/>, then every unsettled stanza again, byte for byte,
//   marked offline="1", then <ib><offline count/>.
//
// What the device did
//   wa.receipts(), wa.acks(), wa.nacks(), wa.deliveries()
//   wa.until(kind, pred?)  resolves with the first record of that kind that
//                          matches, already recorded or still to come; kinds:
//                          receipt, ack, delivery, login, registration,
//                          codeRequest, paired, prekeys, closed, stanza, lost
//
// Ending connections
//   wa.closeWith(close)    every open connection: { failure: 401, attrs },
//                          { streamError: 515 }, { conflict: 'replaced' },
//                          { streamEnd: true }, { drop: true } or
//                          { silence: true } (nothing more is said, pings go
//                          unanswered: the library gives up on its own)
//   wa.failNextLogin(close) the next login is answered with it instead of success
//   wa.replay(id)          sends a settled stanza again as it was (a replay)
//   wa.loseReceipt(id)     the device's next receipt of the message is lost
//                          on its way (recorded as 'lost'): the message stays
//                          unsettled and comes again after a reconnect
//   wa.push(node)          sends any stanza as it is, now, to every logged-in
//                          connection (calls, notifications); the device's ack
//                          is recorded like any other
//   await wa.stop()
//
// Media and groups
//   wa.media               the media server on a loopback port of its own,
//                          and the phone's answers to re-upload requests
//                          (media.ts)
//   wa.groups              the groups that exist and their notifications
//                          (groups.ts)
//
// client.ts has the library's socket set up as the bridge sets it up
// (connect, pairAndLogin) and Seam, a stand-in for the bridge's raw-first
// seam; serve.ts runs the fake as a program driven over its pipes.
import { randomBytes } from 'node:crypto'
import { proto, writeRandomPadMax16, type BinaryNode } from '@whiskeysockets/baileys'
import { SignalParty } from './device.js'
import { FakeServer, SERVER, type Ack, type Close, type DeviceRecord, type Delivery, type Receipt, type Records } from './server.js'
import { testRootKey, trustRoot, untrustRoot, type KeyPair } from './noise.js'
import { MediaServer } from './media.js'
import { Groups } from './groups.js'

export { trustRoot, untrustRoot }

export type { Close, Receipt, Ack, Delivery, DeviceRecord, Records }
export type Content = proto.IMessage | Uint8Array
// id and t (seconds) set the stanza's; corrupt spoils the ciphertext so
// that the device cannot decrypt it; badPadding ends the plaintext with a
// padding length longer than the plaintext; absent sends no part at all.
export type SendOptions = { id?: string; t?: number; corrupt?: boolean; badPadding?: boolean; absent?: boolean }
export type Sent = { id: string; plaintext: Uint8Array }

export type StartOptions = {
  account?: { pn: string; lid: string; pushName: string }
  qrRefs?: number
  // Whether this process's library trusts the server (the default); false
  // when the client runs in another process.
  trust?: boolean
}

function messageId(): string {
  return '3EB0' + randomBytes(9).toString('hex').toUpperCase()
}

function bytesOf(content: Content): Uint8Array {
  return content instanceof Uint8Array ? content : proto.Message.encode(content).finish()
}

// Someone who sends messages: a contact's phone or the account's own.
class Sender {
  readonly party = new SignalParty()
  private skdmSent = new Set<string>()

  constructor(
    protected wa: FakeWhatsApp,
    readonly jid: string,
    public name: string,
  ) {}

  protected async stanzas(
    attrs: Record<string, string>,
    parts: (dev: DeviceRecord) => Promise<{ type: string; ciphertext: Uint8Array }[]>,
    o: SendOptions,
  ): Promise<string> {
    const id = o.id ?? messageId()
    const t = String(o.t ?? Math.floor(Date.now() / 1000))
    for (const dev of this.wa.server.devices.values()) {
      const encs = o.absent ? [] : await parts(dev)
      this.wa.server.deliver(dev, {
        tag: 'message',
        attrs: { ...attrs, id, t, type: 'text', notify: this.name },
        content: encs.map((e) => {
          const bytes = Buffer.from(e.ciphertext)
          if (o.corrupt) bytes.writeUInt8((bytes.at(-1) ?? 0) ^ 0xff, bytes.length - 1)
          return { tag: 'enc', attrs: { v: '2', type: e.type }, content: bytes }
        }),
      })
    }
    return id
  }

  protected encrypt(dev: DeviceRecord, plaintext: Uint8Array, o: SendOptions = {}) {
    const padded = o.badPadding ? Buffer.concat([plaintext, Uint8Array.of(0xff)]) : writeRandomPadMax16(plaintext)
    return this.party.encryptTo(dev.jid, padded, () => this.wa.server.bundleOf(dev))
  }

  // From now on this phone sends plain Signal messages (msg) on its
  // sessions instead of pre-key messages (pkmsg), as after a reply.
  heardBack(): Promise<void> {
    return this.party.heardBack()
  }

  // A 1:1 message to the account's linked devices.
  async send(content: Content, o: SendOptions = {}): Promise<Sent> {
    const plaintext = bytesOf(content)
    const id = await this.stanzas({ from: this.jid }, async (dev) => [await this.encrypt(dev, plaintext, o)], o)
    return { id, plaintext }
  }

  // A group message: the sender key goes along in a 1:1 part the first time.
  async sendToGroup(group: string, content: Content, o: SendOptions = {}): Promise<Sent> {
    const plaintext = bytesOf(content)
    const { ciphertext, senderKeyDistributionMessage } = await this.party.serially(() =>
      this.party.repo.encryptGroupMessage({
        group,
        meId: this.jid,
        data: writeRandomPadMax16(plaintext),
      }),
    )
    const id = await this.stanzas(
      { from: group, participant: this.jid },
      async (dev) => {
        const parts: { type: string; ciphertext: Uint8Array }[] = []
        const key = `${dev.jid} ${group}`
        if (!this.skdmSent.has(key)) {
          const skdm = proto.Message.encode({
            senderKeyDistributionMessage: { groupId: group, axolotlSenderKeyDistributionMessage: senderKeyDistributionMessage },
          }).finish()
          parts.push(await this.encrypt(dev, skdm))
          this.skdmSent.add(key)
        }
        parts.push({ type: 'skmsg', ciphertext })
        return parts
      },
      o,
    )
    return { id, plaintext }
  }
}

export class Contact extends Sender {}

// The account's primary phone: pairs devices and sends as the account.
export class Phone extends Sender {
  // The phone's identity key signs the identities of the devices it pairs.
  get accountKey(): KeyPair {
    const k = this.party.creds.signedIdentityKey
    return { public: Buffer.from(k.public), private: Buffer.from(k.private) }
  }

  scan(qr: string): Promise<DeviceRecord> {
    return this.wa.server.pair(qr)
  }

  // The user typed the device's pairing code into the phone.
  enterCode(code: string): Promise<DeviceRecord> {
    return this.wa.server.pairByCode(code)
  }

  // A message the account's user wrote on the phone, as the linked devices
  // get it. Bytes are sent as they are (wrap them yourself).
  async sendAsMe(chat: string, content: Content, o: SendOptions = {}): Promise<Sent> {
    const plaintext =
      content instanceof Uint8Array
        ? content
        : proto.Message.encode({ deviceSentMessage: { destinationJid: chat, message: content } }).finish()
    const id = await this.stanzas({ from: this.jid, recipient: chat }, async (dev) => [await this.encrypt(dev, plaintext)], o)
    return { id, plaintext }
  }
}

export class FakeWhatsApp {
  readonly phone: Phone
  private contacts = new Map<string, Contact>()
  private lids = new Map<string, string>()
  private stopped = false
  private trusted = false
  // The public key the server's certificates hang from: what a client in
  // another process must trust instead of WhatsApp's.
  rootPublicKey = Buffer.alloc(0)
  // The media server on its own loopback port, and the groups that exist
  // (media.ts, groups.ts).
  media!: MediaServer
  groups!: Groups

  private constructor(
    readonly server: FakeServer,
    readonly account: { pn: string; lid: string; pushName: string },
    phone: (wa: FakeWhatsApp) => Phone,
  ) {
    this.phone = phone(this)
  }

  static async start(o: StartOptions = {}): Promise<FakeWhatsApp> {
    const account = o.account ?? { pn: '4915150000001', lid: '100000000000001', pushName: 'Test User' }
    const root = testRootKey()
    if (o.trust !== false) trustRoot(root.public)
    let phone: Phone | undefined
    const lids = new Map<string, string>()
    const server = await FakeServer.listen(root, {
      account,
      get accountKey() {
        return (phone as Phone).accountKey
      },
      qrRefs: o.qrRefs ?? 6,
      lidOf: (pn) => lids.get(pn.split('@')[0]?.split(':')[0] ?? ''),
    })
    const wa = new FakeWhatsApp(server, account, (w) => (phone = new Phone(w, `${account.pn}@${SERVER}`, account.pushName)))
    wa.lids = lids
    wa.trusted = o.trust !== false
    wa.rootPublicKey = Buffer.from(root.public)
    wa.media = await MediaServer.listen(server, `${account.pn}@${SERVER}`)
    wa.groups = new Groups(server, account)
    return wa
  }

  get port(): number {
    return this.server.port
  }

  get url(): string {
    return `ws://127.0.0.1:${this.port}/ws/chat`
  }

  // A contact by phone number; the same number gives the same contact (with
  // the name given, when one is). With a LID, the server tells devices that
  // ask which LID the number has.
  contact(pn: string, o: { name?: string; lid?: string } = {}): Contact {
    let c = this.contacts.get(pn)
    if (!c) {
      c = new Contact(this, `${pn}@${SERVER}`, o.name ?? `Contact ${pn}`)
      this.contacts.set(pn, c)
    }
    // A contact may change the name it sends with its messages.
    if (o.name) c.name = o.name
    if (o.lid) this.lids.set(pn, o.lid)
    return c
  }

  // A post of a channel (newsletter) the account follows: the message goes
  // as it is, in a plaintext part.
  post(newsletter: string, content: Content, o: SendOptions = {}): Sent {
    const plaintext = bytesOf(content)
    const id = o.id ?? messageId()
    const t = String(o.t ?? Math.floor(Date.now() / 1000))
    for (const dev of this.server.devices.values()) {
      this.server.deliver(dev, {
        tag: 'message',
        attrs: { from: newsletter, id, t, type: 'text', server_id: String(++this.serverIds) },
        content: [{ tag: 'plaintext', attrs: {}, content: Buffer.from(plaintext) }],
      })
    }
    return { id, plaintext }
  }
  private serverIds = 100

  receipts(): Receipt[] {
    return [...this.server.log.receipt]
  }

  acks(): Ack[] {
    return [...this.server.log.ack]
  }

  nacks(): Ack[] {
    return this.server.log.ack.filter((a) => a.error !== undefined)
  }

  deliveries(): Delivery[] {
    return [...this.server.log.delivery]
  }

  until<K extends keyof Records>(kind: K, pred: (r: Records[K]) => boolean = () => true): Promise<Records[K]> {
    const seen = (this.server.log[kind] as Records[K][]).find(pred)
    if (seen !== undefined) return Promise.resolve(seen)
    return new Promise((resolve) => {
      const on = (r: Records[K]) => {
        if (!pred(r)) return
        this.server.off(kind, on)
        resolve(r)
      }
      this.server.on(kind, on)
    })
  }

  push(node: BinaryNode): number {
    return this.server.push(node)
  }

  replay(id: string): void {
    this.server.replay(id)
  }

  loseReceipt(id: string): void {
    this.server.loseReceipt(id)
  }

  closeWith(how: Close): void {
    this.server.closeAll(how)
  }

  failNextLogin(how: Close): void {
    this.server.failNextLogin(how)
  }

  async stop(): Promise<void> {
    if (this.stopped) return
    this.stopped = true
    await this.server.stop()
    await this.media.stop()
    if (this.trusted) untrustRoot()
  }
}

export const start = FakeWhatsApp.start
