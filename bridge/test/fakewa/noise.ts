// The server's half of the Noise XX handshake the library speaks, and the
// certificate chain it checks. The chain hangs from a root key made for the
// test run; the harness puts that key where the library looks for WhatsApp's
// own (nothing else ever does), and puts the real one back when the last fake
// server stops.
import { createHash } from 'node:crypto'
import { Curve, hkdf, aesEncryptGCM, aesDecryptGCM, proto, WA_CERT_DETAILS, NOISE_MODE } from '@whiskeysockets/baileys'

export type KeyPair = { public: Buffer; private: Buffer }

function sha256(b: Uint8Array): Buffer {
  return createHash('sha256').update(b).digest()
}

function iv(counter: number): Buffer {
  const b = Buffer.alloc(12)
  b.writeUInt32BE(counter, 8)
  return b
}

// The test root of this process, made once.
let testRoot: KeyPair | undefined

export function testRootKey(): KeyPair {
  testRoot ??= Curve.generateKeyPair() as KeyPair
  return testRoot
}

// While at least one holder trusts a test root, the library's certificate
// check uses it in place of WhatsApp's; the last one to let go puts
// WhatsApp's back. A server in another process tells its root's public key.
let holders = 0
let realRoot: Buffer | undefined

export function trustRoot(publicKey: Uint8Array): void {
  if (holders++ === 0) realRoot = Buffer.from(WA_CERT_DETAILS.PUBLIC_KEY)
  WA_CERT_DETAILS.PUBLIC_KEY = Buffer.from(publicKey) as typeof WA_CERT_DETAILS.PUBLIC_KEY
}

export function untrustRoot(): void {
  if (--holders === 0 && realRoot) WA_CERT_DETAILS.PUBLIC_KEY = realRoot as typeof WA_CERT_DETAILS.PUBLIC_KEY
}

// The server's static key with its chain: root → intermediate → leaf.
export type ServerIdentity = { static: KeyPair; chain: Uint8Array }

export function makeServerIdentity(root: KeyPair): ServerIdentity {
  const stat = Curve.generateKeyPair() as KeyPair
  const intermediate = Curve.generateKeyPair() as KeyPair
  const interDetails = proto.CertChain.NoiseCertificate.Details.encode({
    serial: 1,
    issuerSerial: WA_CERT_DETAILS.SERIAL,
    key: intermediate.public,
    notBefore: 0,
    notAfter: 0,
  }).finish()
  const leafDetails = proto.CertChain.NoiseCertificate.Details.encode({
    serial: 2,
    issuerSerial: 1,
    key: stat.public,
    notBefore: 0,
    notAfter: 0,
  }).finish()
  const chain = proto.CertChain.encode({
    intermediate: { details: interDetails, signature: Buffer.from(Curve.sign(root.private, interDetails)) },
    leaf: { details: leafDetails, signature: Buffer.from(Curve.sign(intermediate.private, leafDetails)) },
  }).finish()
  return { static: stat, chain }
}

// One connection's handshake and, after it, its transport keys.
export class NoiseResponder {
  private hash: Buffer
  private salt: Buffer
  private key: Buffer
  private counter = 0
  private eph = Curve.generateKeyPair() as KeyPair
  private clientEph?: Buffer
  private enc?: { key: Buffer; n: number }
  private dec?: { key: Buffer; n: number }
  clientStatic?: Buffer

  constructor(
    private identity: ServerIdentity,
    header: Uint8Array,
  ) {
    const mode = Buffer.from(NOISE_MODE)
    this.hash = mode.length === 32 ? mode : sha256(mode)
    this.salt = this.hash
    this.key = this.hash
    this.authenticate(header)
  }

  private authenticate(data: Uint8Array): void {
    this.hash = sha256(Buffer.concat([this.hash, data]))
  }

  private mix(data: Uint8Array): void {
    const k = Buffer.from(hkdf(Buffer.from(data), 64, { salt: this.salt, info: '' }))
    this.salt = k.subarray(0, 32)
    this.key = k.subarray(32)
    this.counter = 0
  }

  private encrypt(plain: Uint8Array): Buffer {
    const c = aesEncryptGCM(plain, this.key, iv(this.counter++), this.hash)
    this.authenticate(c)
    return c
  }

  private decrypt(cipher: Uint8Array): Buffer {
    const p = aesDecryptGCM(cipher, this.key, iv(this.counter++), this.hash)
    this.authenticate(cipher)
    return p
  }

  // The client's hello in, the server's hello out.
  serverHello(clientHello: Uint8Array): Uint8Array {
    const hello = proto.HandshakeMessage.decode(clientHello).clientHello
    if (!hello?.ephemeral) throw new Error('handshake without a client hello')
    const ce = Buffer.from(hello.ephemeral)
    this.authenticate(ce)
    this.authenticate(this.eph.public)
    this.mix(Curve.sharedKey(this.eph.private, ce))
    const stat = this.encrypt(this.identity.static.public)
    this.mix(Curve.sharedKey(this.identity.static.private, ce))
    const payload = this.encrypt(this.identity.chain)
    this.clientEph = ce
    return proto.HandshakeMessage.encode({ serverHello: { ephemeral: this.eph.public, static: stat, payload } }).finish()
  }

  // The client's finish in: its static key and its login or registration
  // payload. The connection then switches to transport keys.
  clientFinish(msg: Uint8Array): InstanceType<typeof proto.ClientPayload> {
    const fin = proto.HandshakeMessage.decode(msg).clientFinish
    if (!fin?.static || !fin.payload || !this.clientEph) throw new Error('handshake without a client finish')
    const cs = this.decrypt(fin.static)
    this.mix(Curve.sharedKey(this.eph.private, cs))
    const payload = proto.ClientPayload.decode(this.decrypt(fin.payload))
    const k = Buffer.from(hkdf(Buffer.alloc(0), 64, { salt: this.salt, info: '' }))
    // The client writes with the first half and reads with the second.
    this.dec = { key: k.subarray(0, 32), n: 0 }
    this.enc = { key: k.subarray(32), n: 0 }
    this.clientStatic = cs
    return payload
  }

  get ready(): boolean {
    return this.enc !== undefined
  }

  seal(plain: Uint8Array): Buffer {
    const e = this.enc as { key: Buffer; n: number }
    return aesEncryptGCM(plain, e.key, iv(e.n++), Buffer.alloc(0))
  }

  open(cipher: Uint8Array): Buffer {
    const d = this.dec as { key: Buffer; n: number }
    return aesDecryptGCM(cipher, d.key, iv(d.n++), Buffer.alloc(0))
  }
}
