// A party on the fake network that owns Signal keys: the account's own phone,
// or a contact's phone. Each has its own credentials and an in-memory key
// store, and encrypts with the library's own Signal repository, so what it
// sends is real Signal ciphertext that the linked device must decrypt.
import {
  BufferJSON,
  DEFAULT_CONNECTION_CONFIG,
  addTransactionCapability,
  generateSignalPubKey,
  initAuthCreds,
  type AuthenticationCreds,
  type SignalDataTypeMap,
  type SignalKeyStore,
} from '@whiskeysockets/baileys'

// A logger that keeps nothing.
export const quietLogger = {
  level: 'silent',
  child() {
    return quietLogger
  },
  trace() {},
  debug() {},
  info() {},
  warn() {},
  error() {},
}

// A key store in memory, as the library's auth state expects it. Values are
// stored through the library's JSON form so that nothing is shared by
// reference with a caller (as with a store on disk).
export function memoryKeyStore(): SignalKeyStore & { size(): number } {
  const data = new Map<string, string>()
  return {
    async get<T extends keyof SignalDataTypeMap>(type: T, ids: string[]) {
      const out: { [id: string]: SignalDataTypeMap[T] } = {}
      for (const id of ids) {
        const v = data.get(`${type}/${id}`)
        if (v !== undefined) out[id] = JSON.parse(v, BufferJSON.reviver)
      }
      return out
    },
    async set(items) {
      for (const [type, byId] of Object.entries(items)) {
        for (const [id, v] of Object.entries(byId ?? {})) {
          if (v === null || v === undefined) data.delete(`${type}/${id}`)
          else data.set(`${type}/${id}`, JSON.stringify(v, BufferJSON.replacer))
        }
      }
    },
    async clear() {
      data.clear()
    },
    size: () => data.size,
  }
}

export type Repository = ReturnType<typeof DEFAULT_CONNECTION_CONFIG.makeSignalRepository>

// What the server knows of a device's keys: enough to start a session with it.
export type Bundle = {
  registrationId: number
  identity: Uint8Array // 32 bytes
  signedPreKey: { keyId: number; publicKey: Uint8Array; signature: Uint8Array }
  preKey?: { keyId: number; publicKey: Uint8Array }
}

export class SignalParty {
  readonly creds: AuthenticationCreds = initAuthCreds()
  readonly keys = addTransactionCapability(memoryKeyStore(), quietLogger as never, {
    maxCommitRetries: 1,
    delayBetweenTriesMs: 1,
  })
  readonly repo: Repository = DEFAULT_CONNECTION_CONFIG.makeSignalRepository(
    { creds: this.creds, keys: this.keys },
    quietLogger as never,
    async () => [],
  )

  // One encryption at a time: two that overlap would read the same session
  // and give two messages the same counter, which the device can decrypt
  // only once.
  private queue: Promise<unknown> = Promise.resolve()
  serially<T>(work: () => Promise<T>): Promise<T> {
    const run = this.queue.then(work, work)
    this.queue = run.catch(() => {})
    return run
  }

  // Encrypts one padded plaintext to a device, starting a session from its
  // bundle first when there is none.
  encryptTo(deviceJid: string, padded: Uint8Array, bundle: () => Bundle): Promise<{ type: 'pkmsg' | 'msg'; ciphertext: Uint8Array }> {
    return this.serially(() => this.encryptNow(deviceJid, padded, bundle))
  }

  private async encryptNow(
    deviceJid: string,
    padded: Uint8Array,
    bundle: () => Bundle,
  ): Promise<{ type: 'pkmsg' | 'msg'; ciphertext: Uint8Array }> {
    this.sessionAddresses.add(this.repo.jidToSignalProtocolAddress(deviceJid))
    const { exists } = await this.repo.validateSession(deviceJid)
    if (!exists) {
      const b = bundle()
      await this.repo.injectE2ESession({
        jid: deviceJid,
        session: {
          registrationId: b.registrationId,
          identityKey: generateSignalPubKey(b.identity),
          signedPreKey: {
            keyId: b.signedPreKey.keyId,
            publicKey: generateSignalPubKey(b.signedPreKey.publicKey),
            signature: b.signedPreKey.signature,
          },
          ...(b.preKey ? { preKey: { keyId: b.preKey.keyId, publicKey: generateSignalPubKey(b.preKey.publicKey) } } : {}),
        },
      } as never)
    }
    return this.repo.encryptMessage({ jid: deviceJid, data: padded })
  }

  // A sender keeps making pre-key messages until it has heard back on the
  // session. This marks every session of the party as answered (as though
  // the device had written back), so that it sends plain messages from now on.
  heardBack(): Promise<void> {
    return this.serially(() => this.markHeardBack())
  }

  private async markHeardBack(): Promise<void> {
    await this.keys.transaction(async () => {
      const all = this.sessionIds
      const got = (await this.keys.get('session', all)) as Record<string, { _sessions?: Record<string, Record<string, unknown>> }>
      for (const rec of Object.values(got)) for (const entry of Object.values(rec._sessions ?? {})) delete entry.pendingPreKey
      await this.keys.set({ session: got as never })
    }, 'heard-back')
  }

  private get sessionIds(): string[] {
    return [...this.sessionAddresses]
  }
  readonly sessionAddresses = new Set<string>()
}
