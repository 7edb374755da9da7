// The number mappings the bridge hands back to the library are read from a
// history record's top level alone; everything else in it is passed over.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { deflateSync } from 'node:zlib'
import { proto } from '@whiskeysockets/baileys'
import { downloadHistory, lidMappings, type HistoryLink } from '../src/history.js'
import { BridgeError } from '../src/wire.js'
import { encryptMedia } from './fakewa/history.js'

test('a history record gives its complete number mappings and nothing else', () => {
  const rows: { name: string; record: proto.IHistorySync; want: { pn: string; lid: string }[] }[] = [
    { name: 'none', record: { syncType: 0 }, want: [] },
    {
      name: 'between conversations and push names',
      record: {
        syncType: 2,
        conversations: [{ id: '4915150000020@s.whatsapp.net', messages: [{ message: { key: { id: 'A' } } }] }],
        phoneNumberToLidMappings: [
          { pnJid: '4915150000020@s.whatsapp.net', lidJid: '200000000000020@lid' },
          { pnJid: '4915150000021@s.whatsapp.net' },
          { pnJid: '4915150000022@s.whatsapp.net', lidJid: '200000000000022@lid' },
        ],
        pushnames: [{ id: '4915150000020@s.whatsapp.net', pushname: 'Hanna' }],
        companionMetaNonce: 'n',
      },
      want: [
        { pn: '4915150000020@s.whatsapp.net', lid: '200000000000020@lid' },
        { pn: '4915150000022@s.whatsapp.net', lid: '200000000000022@lid' },
      ],
    },
  ]
  for (const row of rows) {
    assert.deepEqual(lidMappings(proto.HistorySync.encode(row.record).finish()), row.want, row.name)
  }
})

// A media server that sends the start of a blob and then nothing: the
// download ends at its deadline with the kind the program reads, and its
// connection is cut (the library takes no cancellation of its own).
test('a history download that stalls ends at its deadline and is cut off', async () => {
  let cut!: () => void
  const closed = new Promise<void>((resolve) => (cut = resolve))
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-length': '1000000' })
    res.write(Buffer.alloc(64))
    req.socket.on('close', () => cut())
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const port = (server.address() as { port: number }).port
  const notification = proto.Message.HistorySyncNotification.encode({
    mediaKey: Buffer.alloc(32, 7),
    directPath: '/v/stalls.enc',
  }).finish()
  const link = { sock: {}, me: () => '4915150000001:1@s.whatsapp.net', mediaBase: `http://127.0.0.1:${port}/` }
  await assert.rejects(
    downloadHistory(link as unknown as HistoryLink, {
      cmd: 'download_history',
      notification: Buffer.from(notification).toString('base64'),
      path: '/nonexistent/never-written',
      deadline_ms: 300,
    }),
    (e: unknown) => e instanceof BridgeError && e.kind === 'deadline',
  )
  await closed
  server.close()
})

// What the media server gives must be the file the notification names: a
// spoilt MAC, a file cut short or another file are refused, and a good one
// is written inflated, byte for byte.
test('a downloaded blob is checked against its hashes and MAC', async () => {
  const history = proto.HistorySync.encode({ syncType: 2, chunkOrder: 1 }).finish()
  const compressed = deflateSync(history)
  const mediaKey = randomBytes(32)
  const file = await encryptMedia(compressed, mediaKey, 'md-msg-hist')
  const sha = (b: Uint8Array) => createHash('sha256').update(b).digest()
  let serve = file
  const server = createServer((_, res) => {
    res.writeHead(200, { 'content-length': String(serve.length) })
    res.end(serve)
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const link = { sock: { authState: { creds: { accountSyncCounter: 1 } } }, me: () => 'me', mediaBase: `http://127.0.0.1:${(server.address() as { port: number }).port}/` }
  const dir = mkdtempSync(join(tmpdir(), 'bridge-history-'))
  const notification = Buffer.from(
    proto.Message.HistorySyncNotification.encode({ mediaKey, directPath: '/v/blob.enc', fileSha256: sha(compressed), fileEncSha256: sha(file) }).finish(),
  ).toString('base64')
  const spoilt = Buffer.from(file)
  spoilt.writeUInt8((spoilt.at(-1) ?? 0) ^ 1, spoilt.length - 1)
  const noEncHash = Buffer.from(
    proto.Message.HistorySyncNotification.encode({ mediaKey, directPath: '/v/blob.enc', fileSha256: sha(compressed) }).finish(),
  ).toString('base64')
  const rows: { name: string; serve: Buffer; error?: string; notification?: string }[] = [
    { name: 'the file', serve: file },
    { name: 'a spoilt MAC', serve: spoilt, error: 'encrypted hash' },
    { name: 'cut short', serve: file.subarray(0, file.length - 16), error: 'encrypted hash' },
    { name: 'a spoilt MAC, no encrypted hash named', serve: spoilt, error: 'MAC', notification: noEncHash },
    { name: 'another file', serve: await encryptMedia(deflateSync(Buffer.from('other')), mediaKey, 'md-msg-hist'), error: 'encrypted hash' },
  ]
  try {
    for (const row of rows) {
      serve = row.serve
      const path = join(dir, row.name)
      const got = downloadHistory(link as unknown as HistoryLink, {
        cmd: 'download_history',
        notification: row.notification ?? notification,
        path,
      })
      if (row.error) {
        await assert.rejects(got, (e: unknown) => e instanceof BridgeError && e.kind === 'failed' && e.message.includes(row.error as string), row.name)
      } else {
        await got
        assert.ok(readFileSync(path).equals(Buffer.from(history)), row.name)
      }
    }
  } finally {
    server.close()
    rmSync(dir, { recursive: true, force: true })
  }
})
