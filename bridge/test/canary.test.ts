// Canaries for the library: what the bridge relies on that is not the
// library's promise, so that an upgrade that changes it fails here first.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import makeWASocket, {
  addTransactionCapability,
  DEFAULT_CONNECTION_CONFIG,
  initAuthCreds,
  makeCacheableSignalKeyStore,
} from '@whiskeysockets/baileys'
import { libLogger } from '../src/log.js'
import { start } from './fakewa/index.js'
import { end, pairAndLogin } from './fakewa/client.js'

const logger = libLogger('test') as never

test('the installed library is the pinned one', () => {
  // npm test runs in the bridge's folder.
  const read = (p: string) => JSON.parse(readFileSync(join(process.cwd(), p), 'utf8'))
  const pkg = read('package.json')
  const lib = read('node_modules/@whiskeysockets/baileys/package.json')
  assert.equal(lib.version, pkg.dependencies['@whiskeysockets/baileys'])
})

function memoryStore() {
  const sets: Record<string, Record<string, unknown>>[] = []
  return {
    sets,
    store: {
      get: async () => ({}),
      set: async (d: Record<string, Record<string, unknown>>) => {
        sets.push(d)
      },
    },
  }
}

// One transaction of the library's key store is one write of ours: nested
// transactions join the outer one, and a failure writes nothing.
test('nested key-store transactions commit once, with the outer one', async () => {
  const m = memoryStore()
  const keys = addTransactionCapability(m.store as never, logger, { maxCommitRetries: 1, delayBetweenTriesMs: 1 })
  await keys.transaction(async () => {
    await keys.transaction(async () => {
      await keys.set({ session: { a: Buffer.from('one') } } as never)
    }, 'chat')
    await keys.set({ session: { b: Buffer.from('two') } } as never)
    assert.equal(m.sets.length, 0, 'nothing written before the outer transaction ends')
  }, 'chat')
  assert.equal(m.sets.length, 1)
  assert.deepEqual(Object.keys(m.sets[0]?.session ?? {}).sort(), ['a', 'b'])

  await assert.rejects(
    keys.transaction(async () => {
      await keys.set({ session: { c: Buffer.from('three') } } as never)
      throw new Error('not saved')
    }, 'chat'),
  )
  assert.equal(m.sets.length, 1, 'a failed transaction writes nothing')
})

// The socket makes its Signal repository through the option, handing it the
// transaction-capable key store. The socket only ever tries a loopback port
// where nothing listens.
test('the socket makes its Signal repository through the option', async () => {
  const m = memoryStore()
  let made = 0
  let transactional = false
  const sock = makeWASocket({
    auth: { creds: initAuthCreds(), keys: makeCacheableSignalKeyStore(m.store as never, logger) },
    logger,
    waWebSocketUrl: 'ws://127.0.0.1:1/ws/chat',
    makeSignalRepository: (auth, log, pn) => {
      made++
      transactional = typeof (auth.keys as { transaction?: unknown }).transaction === 'function'
      return DEFAULT_CONNECTION_CONFIG.makeSignalRepository(auth, log, pn)
    },
  })
  const closed = new Promise<void>((resolve) =>
    sock.ev.on('connection.update', (u) => {
      if (u.connection === 'close') resolve()
    }),
  )
  assert.equal(made, 1)
  assert.ok(transactional)
  await closed
})

// The seam gates a part by the bytes object the frame carried: the library
// must hand decrypt that very object, not a copy, or every part would go
// ungated (the bridge then refuses it and ends the connection).
test('decrypt is handed the very bytes object the frame carried, 1:1 and group alike', async () => {
  const wa = await start()
  try {
    const framed = new Set<unknown>()
    const decrypted: unknown[] = []
    const repo = (...a: Parameters<typeof DEFAULT_CONNECTION_CONFIG.makeSignalRepository>) => {
      const inner = DEFAULT_CONNECTION_CONFIG.makeSignalRepository(...a)
      return {
        ...inner,
        decryptMessage: (o: Parameters<typeof inner.decryptMessage>[0]) => {
          decrypted.push(o.ciphertext)
          return inner.decryptMessage(o)
        },
        decryptGroupMessage: (o: Parameters<typeof inner.decryptGroupMessage>[0]) => {
          decrypted.push(o.msg)
          return inner.decryptGroupMessage(o)
        },
      }
    }
    const { link } = await pairAndLogin(wa, undefined, { makeSignalRepository: repo as never })
    link.sock.ws.on('frame', (f: { tag?: string; content?: unknown }) => {
      if (f.tag !== 'message' || !Array.isArray(f.content)) return
      for (const c of f.content as { tag: string; content: unknown }[]) if (c.tag === 'enc') framed.add(c.content)
    })
    const jane = wa.contact('4915150000016')
    const one = await jane.send({ conversation: 'one to one' })
    const grp = await jane.sendToGroup('120363000000000003@g.us', { conversation: 'to the group' })
    for (const s of [one, grp]) await wa.until('receipt', (r) => r.id === s.id)
    assert.equal(decrypted.length, 3, 'a 1:1 part, and a sender key and a group part')
    for (const d of decrypted) assert.ok(framed.has(d), 'decrypt was handed a copy')
    await end(link)
  } finally {
    await wa.stop()
  }
})

// A channel's post is held back at the look-up of its sender's hidden id:
// the library must make it, and wait for it, before it acknowledges the post.
test("a channel's post is acknowledged only after its sender was looked up", async () => {
  const wa = await start()
  try {
    const channel = '120363000000000888@newsletter'
    let ackedAtLookup: boolean | undefined
    let post = ''
    const repo = (...a: Parameters<typeof DEFAULT_CONNECTION_CONFIG.makeSignalRepository>) => {
      const inner = DEFAULT_CONNECTION_CONFIG.makeSignalRepository(...a)
      const mapping = inner.lidMapping
      const lookUp = async (jid: string) => {
        if (jid === channel && ackedAtLookup === undefined) {
          // Let anything already on its way out go first.
          await new Promise((resolve) => setImmediate(resolve))
          ackedAtLookup = wa.acks().some((x) => x.id === post)
        }
        return mapping.getLIDForPN(jid)
      }
      const lidMapping = new Proxy(mapping, {
        get: (target, name) => {
          if (name === 'getLIDForPN') return lookUp
          const v = Reflect.get(target, name, target) as unknown
          return typeof v === 'function' ? (v as (...x: unknown[]) => unknown).bind(target) : v
        },
      })
      return { ...inner, lidMapping }
    }
    const { link } = await pairAndLogin(wa, undefined, { makeSignalRepository: repo as never })
    post = wa.post(channel, { conversation: 'news' }).id
    await wa.until('ack', (x) => x.id === post)
    assert.equal(ackedAtLookup, false, 'the sender was not looked up before the post was acknowledged')
    await end(link)
  } finally {
    await wa.stop()
  }
})
