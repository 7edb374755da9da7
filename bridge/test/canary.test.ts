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
