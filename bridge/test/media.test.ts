import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { getMediaKeys } from '@whiskeysockets/baileys'
import { Opener } from '../src/media.js'
import { BridgeError } from '../src/wire.js'
import { encryptMedia } from './fakewa/media.js'

type Keys = ConstructorParameters<typeof Opener>[0]

// Feeds an encrypted file to an opener in pieces of the given sizes (the
// last size repeats) and gives the plain bytes, or the kind of failure.
async function open(keys: Keys, file: Buffer, sizes: number[], encSha256: Buffer): Promise<Buffer | string> {
  const out: Buffer[] = []
  const o = new Opener(keys, async (b) => {
    out.push(Buffer.from(b))
  })
  try {
    for (let at = 0, i = 0; at < file.length; i++) {
      const n = sizes[Math.min(i, sizes.length - 1)] as number
      await o.chunk(file.subarray(at, at + n))
      at += n
    }
    await o.end(encSha256)
  } catch (e) {
    return e instanceof BridgeError ? `${e.kind}: ${e.message}` : String(e)
  }
  return Buffer.concat(out)
}

test('an encrypted file opens to its plain bytes however the network cuts it', async () => {
  for (const size of [0, 1, 15, 16, 17, 100_000]) {
    const plain = randomBytes(size)
    const { mediaKey, file } = await encryptMedia(plain, 'document')
    const keys = (await getMediaKeys(mediaKey, 'document')) as Keys
    const enc = createHash('sha256').update(file).digest()
    for (const sizes of [[file.length], [1], [3, 7], [9, 1], [10], [11], [16], [file.length - 10, 10], [file.length - 5, 5], [4096]]) {
      const got = await open(keys, file, sizes, enc)
      assert.ok(Buffer.isBuffer(got) && got.equals(plain), `${size} bytes in pieces of ${sizes.join(',')}: ${String(got).slice(0, 80)}`)
    }
  }
})

test('a damaged encrypted file is refused', async () => {
  const plain = randomBytes(5000)
  const { mediaKey, file } = await encryptMedia(plain, 'image')
  const keys = (await getMediaKeys(mediaKey, 'image')) as Keys
  const hash = (b: Buffer) => createHash('sha256').update(b).digest()
  const flip = (b: Buffer, at: number) => {
    const c = Buffer.from(b)
    c.writeUInt8((c[at] as number) ^ 0x40, at)
    return c
  }
  const rows: [string, Buffer, Buffer, string][] = [
    ['cut short, against its hash', file.subarray(0, file.length - 3), hash(file), 'does not match its encrypted hash'],
    ['cut short, no hash declared', file.subarray(0, file.length - 16), Buffer.alloc(0), 'MAC is wrong'],
    ['shorter than a MAC', file.subarray(0, 6), Buffer.alloc(0), 'shorter than its MAC'],
    ['a ciphertext byte changed, hash of the changed file', flip(file, 100), hash(flip(file, 100)), 'MAC is wrong'],
    ['a MAC byte changed, hash of the changed file', flip(file, file.length - 1), hash(flip(file, file.length - 1)), 'MAC is wrong'],
    ['another file entirely', file, hash(Buffer.from('another')), 'does not match its encrypted hash'],
  ]
  for (const [label, damaged, enc, why] of rows) {
    const got = await open(keys, damaged, [777], enc)
    assert.equal(typeof got, 'string', label)
    assert.ok((got as string).startsWith('hash_mismatch: ') && (got as string).includes(why), `${label}: ${String(got)}`)
  }
  // The right file under another media type's keys does not open either.
  const imageKeysForDocument = (await getMediaKeys(mediaKey, 'document')) as Keys
  assert.match(String(await open(imageKeysForDocument, file, [777], hash(file))), /MAC is wrong/)
})
