// The fake WhatsApp server: a WebSocket endpoint on 127.0.0.1 that speaks the
// library's Noise transport and binary nodes, pairs linked devices by QR
// code, logs them in again with their stored credentials, keeps their
// uploaded pre-keys, queues message stanzas for them until they are
// receipted, and records everything the device sends. index.ts is the
// harness tests use; this file is the protocol side.
import { EventEmitter } from 'node:events'
import { randomBytes } from 'node:crypto'
import { WebSocketServer, type WebSocket } from 'ws'
import {
  Curve,
  NOISE_WA_HEADER,
  aesDecryptCTR,
  aesDecryptGCM,
  aesEncryptCTR,
  derivePairingCodeKey,
  hkdf,
  WA_ADV_ACCOUNT_SIG_PREFIX,
  WA_ADV_DEVICE_SIG_PREFIX,
  decodeBinaryNode,
  encodeBinaryNode,
  getBinaryNodeChild,
  getBinaryNodeChildBuffer,
  getBinaryNodeChildUInt,
  getBinaryNodeChildren,
  hmacSign,
  proto,
  type BinaryNode,
} from '@whiskeysockets/baileys'
import { NoiseResponder, makeServerIdentity, type KeyPair, type ServerIdentity } from './noise.js'
import type { Bundle } from './device.js'

export const SERVER = 's.whatsapp.net'

// How the server ends a connection.
export type Close =
  | { failure: number; attrs?: Record<string, string> } // <failure reason=…/>
  | { streamError: number } // <stream:error code=…/>
  | { conflict: string } // <stream:error><conflict type=…/></stream:error>
  | { streamEnd: true } // <xmlstreamend/>
  | { drop: true } // the TCP connection cut without a word
  | { silence: true } // the line stays up, but the server says nothing more

// A linked device the server has paired.
export type DeviceRecord = {
  jid: string // phone:device@s.whatsapp.net
  lid: string // lid:device@lid
  noiseKey: Buffer
  // The secret the device and the phone share from the pairing on.
  advSecret: Buffer
  bundle: Omit<Bundle, 'preKey'>
  preKeys: Map<number, Uint8Array>
  // Stanzas sent to the device and not yet settled by a receipt or an ack,
  // by message id, in the order they were first sent.
  unsettled: Map<string, BinaryNode>
}

export type Receipt = { id: string; ids: string[]; to: string; type: string; participant?: string; device: string }
export type Ack = { id: string; class: string; error?: string; device: string }
export type Delivery = { id: string; device: string; offline: boolean; node: BinaryNode }
// version: the WhatsApp Web version the device logged in as ("2.3000.1").
export type Login = { device: string; conn: number; version: string }
export type Registration = { conn: number; refs: string[]; deviceProps?: unknown }
export type Closed = { conn: number; device?: string }

export type Records = {
  receipt: Receipt
  ack: Ack
  delivery: Delivery
  login: Login
  registration: Registration
  // clientType and display: how the device named itself to the phone.
  codeRequest: { conn: number; phone: string; clientType: string; display: string }
  paired: DeviceRecord
  prekeys: { device: string; count: number }
  closed: Closed
  stanza: { conn: number; node: BinaryNode; device?: string }
  // A receipt lost on its way (loseReceipt): it settles nothing.
  lost: Receipt
}

export type ServerOptions = {
  account: { pn: string; lid: string; pushName: string }
  // The account's identity key: what signs a paired device's identity.
  accountKey: KeyPair
  // How many QR refs a registration gets.
  qrRefs: number
  // LIDs the server tells a device about when it asks (usync).
  lidOf: (pn: string) => string | undefined
}

let nextConn = 1

class Conn {
  readonly id = nextConn++
  private inBytes = Buffer.alloc(0)
  private introSeen = false
  private step: 'hello' | 'finish' | 'transport' = 'hello'
  private chain: Promise<void> = Promise.resolve()
  private waiters = new Map<string, { resolve: (node: BinaryNode) => void; reject: (e: Error) => void }>()
  device?: DeviceRecord
  registration?: { payload: InstanceType<typeof proto.ClientPayload>; refs: string[] }
  loggedIn = false
  closed = false
  silent = false

  constructor(
    readonly ws: WebSocket,
    private server: FakeServer,
    readonly noise: NoiseResponder,
  ) {
    ws.on('message', (data) => {
      this.chain = this.chain.then(() => this.data(data)).catch((e: unknown) => this.server.fault(this, e))
    })
    ws.on('close', () => {
      this.closed = true
      for (const w of this.waiters.values()) w.reject(new Error('the device went away before it answered'))
      this.waiters.clear()
      this.server.gone(this)
    })
    ws.on('error', () => {})
  }

  private async data(data: Buffer): Promise<void> {
    this.inBytes = Buffer.concat([this.inBytes, data])
    if (!this.introSeen) {
      if (this.inBytes.length < 4) return
      // The intro: an optional edge-routing header, then "WA" and the versions.
      if (this.inBytes[0] === 0x45 && this.inBytes[1] === 0x44) {
        if (this.inBytes.length < 7) return
        const n = (this.inBytes[4] as number) << 16 | this.inBytes.readUInt16BE(5)
        this.inBytes = this.inBytes.subarray(7 + n)
      }
      if (this.inBytes.length < 4) return
      if (!this.inBytes.subarray(0, 4).equals(Buffer.from(NOISE_WA_HEADER))) throw new Error('bad intro header')
      this.inBytes = this.inBytes.subarray(4)
      this.introSeen = true
    }
    while (this.inBytes.length >= 3) {
      const size = this.inBytes.readUIntBE(0, 3)
      if (this.inBytes.length < size + 3) return
      const frame = this.inBytes.subarray(3, size + 3)
      this.inBytes = this.inBytes.subarray(size + 3)
      await this.frame(frame)
    }
  }

  private async frame(frame: Buffer): Promise<void> {
    switch (this.step) {
      case 'hello':
        this.raw(this.noise.serverHello(frame))
        this.step = 'finish'
        return
      case 'finish': {
        const payload = this.noise.clientFinish(frame)
        this.step = 'transport'
        await this.server.handshaken(this, payload, this.noise.clientStatic as Buffer)
        return
      }
      case 'transport': {
        const node = await decodeBinaryNode(this.noise.open(frame))
        this.server.record('stanza', { conn: this.id, node, ...(this.device ? { device: this.device.jid } : {}) })
        if (node.tag === 'iq' && (node.attrs.type === 'result' || node.attrs.type === 'error')) {
          const w = this.waiters.get(node.attrs.id ?? '')
          if (w) {
            this.waiters.delete(node.attrs.id ?? '')
            w.resolve(node)
          }
          return
        }
        await this.server.stanza(this, node)
      }
    }
  }

  private raw(bytes: Uint8Array): void {
    const frame = Buffer.alloc(3 + bytes.length)
    frame.writeUIntBE(bytes.length, 0, 3)
    frame.set(bytes, 3)
    this.ws.send(frame)
  }

  send(node: BinaryNode): void {
    if (this.closed || this.silent) return
    this.raw(this.noise.seal(encodeBinaryNode(node)))
  }

  // Sends an iq and resolves with the device's answer.
  ask(node: BinaryNode): Promise<BinaryNode> {
    const id = node.attrs.id ?? messageTag()
    node.attrs.id = id
    return new Promise((resolve, reject) => {
      if (this.closed) return reject(new Error('the connection is closed'))
      this.waiters.set(id, { resolve, reject })
      this.send(node)
    })
  }

  end(how: Close): void {
    if (this.closed) return
    if ('silence' in how) {
      this.silent = true
      return
    }
    // Mid-handshake there is no way to say anything: cut the line.
    if ('drop' in how || !this.noise.ready) {
      this.ws.terminate()
      return
    }
    // The device ends the connection itself once it has read the stanza;
    // closing it from here could overtake the stanza.
    if ('failure' in how) this.send({ tag: 'failure', attrs: { reason: String(how.failure), ...(how.attrs ?? {}) } })
    else if ('streamError' in how) this.send({ tag: 'stream:error', attrs: { code: String(how.streamError) } })
    else if ('conflict' in how)
      this.send({ tag: 'stream:error', attrs: {}, content: [{ tag: 'conflict', attrs: { type: how.conflict } }] })
    else this.send({ tag: 'xmlstreamend', attrs: {} })
  }
}

export function messageTag(): string {
  return randomBytes(8).toString('hex').toUpperCase()
}

function bytes(b: Uint8Array | undefined, what: string): Buffer {
  if (!b) throw new Error(`missing ${what}`)
  return Buffer.from(b)
}

function uintBE(b: Uint8Array | undefined, what: string): number {
  return bytes(b, what).readUIntBE(0, (b as Uint8Array).length)
}

export class FakeServer extends EventEmitter {
  private wss: WebSocketServer
  private identity: ServerIdentity
  private conns = new Set<Conn>()
  private nextDevice = 1
  readonly devices = new Map<string, DeviceRecord>() // by device jid
  readonly log: { [K in keyof Records]: Records[K][] } = {
    receipt: [],
    ack: [],
    delivery: [],
    login: [],
    registration: [],
    codeRequest: [],
    paired: [],
    prekeys: [],
    closed: [],
    stanza: [],
    lost: [],
  }
  // Messages whose next receipt is lost on its way.
  private losing = new Set<string>()
  private loginFailures: Close[] = []
  faults: unknown[] = []
  // Further answers to a device's iqs (groups): the first that gives a
  // result's content answers it.
  readonly answerers: ((iq: BinaryNode) => BinaryNode[] | undefined)[] = []

  private constructor(
    root: KeyPair,
    private opts: ServerOptions,
    wss: WebSocketServer,
  ) {
    super()
    this.identity = makeServerIdentity(root)
    this.wss = wss
    wss.on('connection', (ws) => {
      const c = new Conn(ws, this, new NoiseResponder(this.identity, NOISE_WA_HEADER))
      this.conns.add(c)
    })
  }

  static listen(root: KeyPair, opts: ServerOptions): Promise<FakeServer> {
    return new Promise((resolve, reject) => {
      const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/ws/chat' })
      wss.on('error', reject)
      wss.on('listening', () => resolve(new FakeServer(root, opts, wss)))
    })
  }

  get port(): number {
    return this.wss.address().port
  }

  record<K extends keyof Records>(kind: K, r: Records[K]): void {
    this.log[kind].push(r)
    this.emit(kind, r)
  }

  fault(c: Conn, e: unknown): void {
    this.faults.push(e)
    this.emit('fault', e)
    c.ws.terminate()
  }

  gone(c: Conn): void {
    this.conns.delete(c)
    this.record('closed', { conn: c.id, ...(c.device ? { device: c.device.jid } : {}) })
  }

  failNextLogin(how: Close): void {
    this.loginFailures.push(how)
  }

  // Ends every open connection the given way.
  closeAll(how: Close): void {
    for (const c of this.conns) c.end(how)
  }

  async stop(): Promise<void> {
    for (const c of this.conns) c.ws.terminate()
    await new Promise<void>((resolve) => this.wss.close(() => resolve()))
  }

  // The handshake is done: a registration (pairing) or a login.
  async handshaken(c: Conn, payload: InstanceType<typeof proto.ClientPayload>, noiseKey: Buffer): Promise<void> {
    if (payload.devicePairingData) {
      const refs = Array.from({ length: this.opts.qrRefs }, () => randomBytes(12).toString('base64url'))
      c.registration = { payload, refs }
      // Not awaited: the answer comes in a later frame of this connection.
      void c.ask({
        tag: 'iq',
        attrs: { from: SERVER, type: 'set', xmlns: 'md' },
        content: [
          {
            tag: 'pair-device',
            attrs: {},
            content: refs.map((r) => ({ tag: 'ref', attrs: {}, content: Buffer.from(r) })),
          },
        ],
      }).catch(() => {})
      const props = payload.devicePairingData.deviceProps
      this.record('registration', { conn: c.id, refs, ...(props ? { deviceProps: proto.DeviceProps.decode(props).toJSON() } : {}) })
      return
    }
    const user = String(payload.username ?? '')
    const jid = `${user}:${payload.device ?? 0}@${SERVER}`
    const dev = this.devices.get(jid)
    const refusal = this.loginFailures.shift()
    if (refusal) return c.end(refusal)
    if (!dev || !dev.noiseKey.equals(noiseKey)) return c.end({ failure: 401 })
    // One connection per device: a second login replaces the first.
    for (const other of this.conns) if (other !== c && other.device === dev && other.loggedIn) other.end({ conflict: 'replaced' })
    c.device = dev
    c.loggedIn = true
    c.send({ tag: 'success', attrs: { t: String(Math.floor(Date.now() / 1000)), lid: dev.lid, props: '1', location: 'lo' } })
    const v = payload.userAgent?.appVersion
    const version = [v?.primary ?? 0, v?.secondary ?? 0, v?.tertiary ?? 0].join('.')
    this.record('login', { device: dev.jid, conn: c.id, version })
    // What the device missed, or got but never receipted, comes again now,
    // announced by a preview of the count and closed by the final count.
    if (dev.unsettled.size)
      c.send({
        tag: 'ib',
        attrs: { from: SERVER },
        content: [{ tag: 'offline_preview', attrs: { count: String(dev.unsettled.size), message: String(dev.unsettled.size) } }],
      })
    let n = 0
    for (const node of dev.unsettled.values()) {
      this.transmit(c, dev, node, true)
      n++
    }
    c.send({ tag: 'ib', attrs: { from: SERVER }, content: [{ tag: 'offline', attrs: { count: String(n) } }] })
  }

  private transmit(c: Conn, dev: DeviceRecord, node: BinaryNode, offline: boolean): void {
    const out: BinaryNode = offline ? { ...node, attrs: { ...node.attrs, offline: '1' } } : node
    c.send(out)
    this.record('delivery', { id: node.attrs.id as string, device: dev.jid, offline, node: out })
  }

  private live(dev: DeviceRecord): Conn | undefined {
    for (const c of this.conns) if (c.loggedIn && !c.closed && c.device === dev) return c
    return undefined
  }

  // Every stanza ever queued, by device and message id, for replays.
  private sent = new Map<string, BinaryNode>()

  // Queues a stanza for a device and sends it at once when it is connected.
  deliver(dev: DeviceRecord, node: BinaryNode): void {
    this.sent.set(`${dev.jid} ${node.attrs.id}`, node)
    dev.unsettled.set(node.attrs.id as string, node)
    const c = this.live(dev)
    if (c) this.transmit(c, dev, node, false)
  }

  // Sends any stanza as it is to every logged-in connection, now and once
  // (calls, notifications, whatever a test needs); the number it went to.
  push(node: BinaryNode): number {
    let n = 0
    for (const c of this.conns)
      if (c.loggedIn && !c.closed) {
        c.send(node)
        n++
      }
    return n
  }

  // Sends a stanza that was already settled once more, as it was, to every
  // device that got it: a replay the device must refuse.
  // The next receipt of the message never arrives, as when the connection
  // ends while it is on its way: the message stays unsettled.
  loseReceipt(id: string): void {
    this.losing.add(id)
  }

  replay(id: string): void {
    for (const dev of this.devices.values()) {
      const node = this.sent.get(`${dev.jid} ${id}`)
      if (node) this.deliver(dev, node)
    }
  }

  // Takes one of a device's pre-keys for a new session, as the server hands
  // out each one-time key once.
  bundleOf(dev: DeviceRecord): Bundle {
    const first = dev.preKeys.entries().next()
    if (first.done) return { ...dev.bundle }
    const [keyId, publicKey] = first.value
    dev.preKeys.delete(keyId)
    return { ...dev.bundle, preKey: { keyId, publicKey } }
  }

  // The phone scanned a QR code: pair the device that shows it.
  pair(qr: string): Promise<DeviceRecord> {
    const [ref, noiseB64, identityB64, advB64] = (qr.split('#')[1] ?? '').split(',')
    const c = [...this.conns].find((x) => x.registration?.refs.includes(ref ?? '') && !x.closed)
    if (!c || !c.registration || !ref || !noiseB64 || !identityB64 || !advB64) throw new Error('no device shows this QR code')
    if (!Buffer.from(noiseB64, 'base64').equals(c.noise.clientStatic as Buffer))
      throw new Error("the QR code's noise key is not the connection's")
    return this.pairConnection(c, Buffer.from(identityB64, 'base64'), Buffer.from(advB64, 'base64'))
  }

  // The user typed a pairing code on the phone: the phone answers the device
  // that asked for it, the device finishes the exchange, and both sides then
  // share the secret that signs the device's identity.
  async pairByCode(code: string): Promise<DeviceRecord> {
    const req = this.codeRequests.find((r) => !r.conn.closed)
    if (!req) throw new Error('no device asked for a pairing code')
    const wrapped = req.wrappedEphemeral
    const companionEph = aesDecryptCTR(
      wrapped.subarray(48, 80),
      await derivePairingCodeKey(code, wrapped.subarray(0, 32)),
      wrapped.subarray(32, 48),
    )
    const eph = Curve.generateKeyPair()
    const salt = randomBytes(32)
    const ctrIv = randomBytes(16)
    const primaryWrapped = Buffer.concat([salt, ctrIv, aesEncryptCTR(eph.public, await derivePairingCodeKey(code, salt), ctrIv)])
    const accountKey = this.opts.accountKey
    const finish = new Promise<BinaryNode>((resolve) => (req.finish = resolve))
    req.conn.send({
      tag: 'notification',
      attrs: { from: SERVER, type: 'link_code_companion_reg', id: messageTag(), t: String(Math.floor(Date.now() / 1000)) },
      content: [
        {
          tag: 'link_code_companion_reg',
          attrs: { stage: 'primary_hello' },
          content: [
            { tag: 'link_code_pairing_ref', attrs: {}, content: Buffer.from(req.ref) },
            { tag: 'primary_identity_pub', attrs: {}, content: accountKey.public },
            { tag: 'link_code_pairing_wrapped_primary_ephemeral_pub', attrs: {}, content: primaryWrapped },
          ],
        },
      ],
    })
    const reg = getBinaryNodeChild(await finish, 'link_code_companion_reg')
    const bundle = bytes(getBinaryNodeChildBuffer(reg, 'link_code_pairing_wrapped_key_bundle'), 'wrapped key bundle')
    const companionShared = Curve.sharedKey(eph.private, companionEph)
    const key = Buffer.from(hkdf(companionShared, 32, { salt: bundle.subarray(0, 32), info: 'link_code_pairing_key_bundle_encryption_key' }))
    const plain = aesDecryptGCM(bundle.subarray(44), key, bundle.subarray(32, 44), Buffer.alloc(0))
    const companionIdentity = plain.subarray(0, 32)
    if (!plain.subarray(32, 64).equals(accountKey.public)) throw new Error('the key bundle names another primary')
    const identityShared = Curve.sharedKey(accountKey.private, companionIdentity)
    const advSecret = Buffer.from(hkdf(Buffer.concat([companionShared, identityShared, plain.subarray(64)]), 32, { info: 'adv_secret' }))
    return this.pairConnection(req.conn, Buffer.from(companionIdentity), advSecret)
  }

  private codeRequests: { conn: Conn; ref: string; wrappedEphemeral: Buffer; finish?: (n: BinaryNode) => void }[] = []

  private async pairConnection(c: Conn, companionIdentity: Buffer, advSecret: Buffer, platform = 'android'): Promise<DeviceRecord> {
    if (!c.registration) throw new Error('the connection is not a registration')
    const n = this.nextDevice++
    const { pn, lid } = this.opts.account
    const deviceDetails = proto.ADVDeviceIdentity.encode({
      rawId: randomBytes(4).readUInt32BE(0),
      timestamp: Math.floor(Date.now() / 1000),
      keyIndex: n,
    }).finish()
    const accountKey = this.opts.accountKey
    const accountSignature = Curve.sign(
      accountKey.private,
      Buffer.concat([WA_ADV_ACCOUNT_SIG_PREFIX, deviceDetails, companionIdentity]),
    )
    const details = proto.ADVSignedDeviceIdentity.encode({
      details: deviceDetails,
      accountSignatureKey: accountKey.public,
      accountSignature,
    }).finish()
    const hmac = hmacSign(details, advSecret)
    const jid = `${pn}:${n}@${SERVER}`
    const answer = await c.ask({
      tag: 'iq',
      attrs: { from: SERVER, type: 'set', t: String(Math.floor(Date.now() / 1000)) },
      content: [
        {
          tag: 'pair-success',
          attrs: {},
          content: [
            { tag: 'device-identity', attrs: {}, content: proto.ADVSignedDeviceIdentityHMAC.encode({ details, hmac }).finish() },
            { tag: 'platform', attrs: { name: platform } },
            { tag: 'device', attrs: { jid, lid: `${lid}:${n}@lid` } },
          ],
        },
      ],
    })
    // The device answers with its own signature over the identity.
    const signed = getBinaryNodeChild(getBinaryNodeChild(answer, 'pair-device-sign'), 'device-identity')
    if (!(signed?.content instanceof Uint8Array)) throw new Error('pairing answered without a signed identity')
    const account = proto.ADVSignedDeviceIdentity.decode(signed.content)
    const deviceMsg = Buffer.concat([WA_ADV_DEVICE_SIG_PREFIX, deviceDetails, companionIdentity, accountKey.public])
    if (!account.deviceSignature || !Curve.verify(companionIdentity, deviceMsg, account.deviceSignature))
      throw new Error("the device's signature over its identity is wrong")
    const p = c.registration.payload.devicePairingData as NonNullable<proto.IClientPayload['devicePairingData']>
    const dev: DeviceRecord = {
      jid,
      lid: `${lid}:${n}@lid`,
      noiseKey: c.noise.clientStatic as Buffer,
      advSecret,
      bundle: {
        registrationId: uintBE(p.eRegid ?? undefined, 'registration id'),
        identity: bytes(p.eIdent ?? undefined, 'identity'),
        signedPreKey: {
          keyId: uintBE(p.eSkeyId ?? undefined, 'signed pre-key id'),
          publicKey: bytes(p.eSkeyVal ?? undefined, 'signed pre-key'),
          signature: bytes(p.eSkeySig ?? undefined, 'signed pre-key signature'),
        },
      },
      preKeys: new Map(),
      unsettled: new Map(),
    }
    if (!Buffer.from(dev.bundle.identity).equals(companionIdentity)) throw new Error("the QR code's identity is not the registered one")
    this.devices.set(jid, dev)
    this.record('paired', dev)
    // A freshly paired device must log in anew.
    c.end({ streamError: 515 })
    return dev
  }


  // One stanza from a device.
  async stanza(c: Conn, node: BinaryNode): Promise<void> {
    const dev = c.device
    switch (node.tag) {
      case 'iq':
        return this.iq(c, node)
      case 'receipt': {
        if (!dev) return
        const ids = [node.attrs.id as string, ...getBinaryNodeChildren(getBinaryNodeChild(node, 'list'), 'item').map((i) => i.attrs.id as string)]
        const r: Receipt = { id: ids[0] as string, ids, to: node.attrs.to ?? '', type: node.attrs.type ?? 'delivery', device: dev.jid }
        if (node.attrs.participant) r.participant = node.attrs.participant
        if (this.losing.delete(r.id)) {
          this.record('lost', r)
          return
        }
        for (const id of ids) dev.unsettled.delete(id)
        c.send({ tag: 'ack', attrs: { id: r.id, class: 'receipt', from: r.to, ...(node.attrs.type ? { type: node.attrs.type } : {}) } })
        this.record('receipt', r)
        return
      }
      case 'ack': {
        if (!dev) return
        const a: Ack = { id: node.attrs.id ?? '', class: node.attrs.class ?? '', device: dev.jid }
        if (node.attrs.error) a.error = node.attrs.error
        // An ack, even one with an error, settles the message: the server
        // sends it no more.
        if (a.class === 'message') dev.unsettled.delete(a.id)
        this.record('ack', a)
        return
      }
      default:
        return
    }
  }

  private result(c: Conn, iq: BinaryNode, content?: BinaryNode[]): void {
    c.send({ tag: 'iq', attrs: { from: SERVER, type: 'result', id: iq.attrs.id as string }, ...(content ? { content } : {}) })
  }

  private iq(c: Conn, iq: BinaryNode): void {
    const dev = c.device
    const first = Array.isArray(iq.content) ? iq.content[0] : undefined
    for (const answer of this.answerers) {
      const content = answer(iq)
      if (content) return this.result(c, iq, content)
    }
    switch (iq.attrs.xmlns) {
      case 'encrypt': {
        if (!dev) return this.result(c, iq)
        if (first?.tag === 'count') return this.result(c, iq, [{ tag: 'count', attrs: { value: String(dev.preKeys.size) } }])
        if (first?.tag === 'digest') return this.result(c, iq, [{ tag: 'digest', attrs: {} }])
        if (iq.attrs.type === 'set' && getBinaryNodeChild(iq, 'list')) {
          for (const k of getBinaryNodeChildren(getBinaryNodeChild(iq, 'list'), 'key')) {
            const id = getBinaryNodeChildUInt(k, 'id', 3)
            const value = getBinaryNodeChildBuffer(k, 'value')
            if (id !== undefined && value) dev.preKeys.set(id, Buffer.from(value))
          }
          const skey = getBinaryNodeChild(iq, 'skey')
          if (skey) {
            dev.bundle.signedPreKey = {
              keyId: getBinaryNodeChildUInt(skey, 'id', 3) ?? 0,
              publicKey: bytes(getBinaryNodeChildBuffer(skey, 'value'), 'signed pre-key'),
              signature: bytes(getBinaryNodeChildBuffer(skey, 'signature'), 'signed pre-key signature'),
            }
          }
          this.result(c, iq)
          this.record('prekeys', { device: dev.jid, count: dev.preKeys.size })
          return
        }
        return this.result(c, iq)
      }
      case 'md': {
        const reg = getBinaryNodeChild(iq, 'link_code_companion_reg')
        if (reg?.attrs.stage === 'companion_hello' && c.registration) {
          const ref = randomBytes(12).toString('base64url')
          this.codeRequests.push({
            conn: c,
            ref,
            wrappedEphemeral: bytes(getBinaryNodeChildBuffer(reg, 'link_code_pairing_wrapped_companion_ephemeral_pub'), 'wrapped ephemeral key'),
          })
          this.result(c, iq, [{ tag: 'link_code_companion_reg', attrs: {}, content: [{ tag: 'link_code_pairing_ref', attrs: {}, content: Buffer.from(ref) }] }])
          const text = (tag: string) => {
            const v = getBinaryNodeChild(reg, tag)?.content
            return v instanceof Uint8Array ? Buffer.from(v).toString() : typeof v === 'string' ? v : ''
          }
          this.record('codeRequest', {
            conn: c.id,
            phone: reg.attrs.jid ?? '',
            clientType: text('companion_platform_id'),
            display: text('companion_platform_display'),
          })
          return
        }
        if (reg?.attrs.stage === 'companion_finish') {
          const ref = getBinaryNodeChildBuffer(reg, 'link_code_pairing_ref')
          const req = this.codeRequests.find((r) => r.conn === c && ref && Buffer.from(ref).toString() === r.ref)
          this.result(c, iq)
          req?.finish?.(iq)
          return
        }
        return this.result(c, iq)
      }
      case 'usync':
        return this.result(c, iq, [this.usync(iq)])
      case 'privacy':
        return this.result(c, iq, [{ tag: 'privacy', attrs: {} }])
      case 'blocklist':
        return this.result(c, iq, [{ tag: 'list', attrs: {} }])
      case 'abt':
        return this.result(c, iq, [{ tag: 'props', attrs: { protocol: '1', hash: 'fake' } }])
      default:
        // Pings, the passive/active switch, and everything else the fake has
        // no opinion on: an empty result.
        return this.result(c, iq)
    }
  }

  private usync(iq: BinaryNode): BinaryNode {
    const usync = getBinaryNodeChild(iq, 'usync')
    const wantLid = !!getBinaryNodeChild(getBinaryNodeChild(usync, 'query'), 'lid')
    const users = getBinaryNodeChildren(getBinaryNodeChild(usync, 'list'), 'user')
    return {
      tag: 'usync',
      attrs: { sid: usync?.attrs.sid ?? '', mode: usync?.attrs.mode ?? 'query', last: 'true', index: '0' },
      content: [
        {
          tag: 'list',
          attrs: {},
          content: users
            .filter((u) => u.attrs.jid)
            .map((u) => {
              const jid = u.attrs.jid as string
              const lid = wantLid ? this.opts.lidOf(jid) : undefined
              return { tag: 'user', attrs: { jid }, content: lid ? [{ tag: 'lid', attrs: { val: lid } }] : [] }
            }),
        },
      ],
    }
  }
}
