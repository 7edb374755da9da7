import { test } from 'node:test'
import assert from 'node:assert/strict'
import { KeyStore, type KeyData } from '../src/keystore.js'

// The program's side of the pipe: a map, every call counted, writes that can
// be made to fail.
class Program {
  stored = new Map<string, unknown>()
  gets: string[][] = []
  sets: KeyData[] = []
  failSets = false
  async get(type: string, ids: string[]) {
    this.gets.push(ids)
    const out: Record<string, unknown> = {}
    for (const id of ids) if (this.stored.has(`${type}/${id}`)) out[id] = this.stored.get(`${type}/${id}`)
    return out
  }
  async set(data: KeyData) {
    this.sets.push(data)
    if (this.failSets) throw new Error('no answer in time')
    this.apply(data)
  }
  apply(data: KeyData) {
    for (const [type, items] of Object.entries(data)) {
      for (const [id, v] of Object.entries(items)) {
        if (v === null) this.stored.delete(`${type}/${id}`)
        else this.stored.set(`${type}/${id}`, v)
      }
    }
  }
}

test('each key is read from the program once, an absent one too', async () => {
  const p = new Program()
  p.stored.set('session/a', 'A')
  const ks = new KeyStore(p)
  for (let i = 0; i < 3; i++) {
    assert.deepEqual(await ks.get('session', ['a', 'b']), { a: 'A' })
    assert.deepEqual(await ks.get('lid-mapping', ['x']), {})
  }
  assert.deepEqual(p.gets, [['a', 'b'], ['x']])
  // A write and a delete are served from memory afterwards.
  await ks.set({ session: { b: 'B', a: null } })
  assert.deepEqual(await ks.get('session', ['a', 'b']), { b: 'B' })
  assert.equal(p.gets.length, 2)
  // Another device's keys: read again.
  ks.clear()
  assert.deepEqual(await ks.get('session', ['b']), { b: 'B' })
  assert.equal(p.gets.length, 3)
})

test('a write the program may not have stored is read again from it', async () => {
  const p = new Program()
  p.stored.set('session/a', 'old')
  const ks = new KeyStore(p)
  assert.deepEqual(await ks.get('session', ['a']), { a: 'old' })
  p.failSets = true
  await assert.rejects(ks.set({ session: { a: 'new' } }))
  // The program did store it after all: memory must not keep 'old' either.
  p.apply({ session: { a: 'new' } })
  assert.deepEqual(await ks.get('session', ['a']), { a: 'new' })
  assert.equal(p.gets.length, 2)
})
