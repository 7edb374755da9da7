// The fake WhatsApp as a program of its own, driven over its pipes while the
// library's socket in this process connects to it, as the bridge's tests do.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { trustRoot, untrustRoot } from './fakewa/index.js'
import { connect, freshAuth } from './fakewa/client.js'

type Answer = { re: number; ok: boolean; result?: unknown; error?: string }

test('the fake as a program: pairing, a message and its receipt, a close on command, all over its pipes', async () => {
  const child = spawn(process.execPath, [fileURLToPath(new URL('./fakewa/serve.mjs', import.meta.url))], {
    stdio: ['pipe', 'pipe', 'inherit'],
  })
  const lines = createInterface({ input: child.stdout })
  const waiting = new Map<number, (a: Answer) => void>()
  let onReady: (r: { url: string; root: string }) => void = () => {}
  const ready = new Promise<{ url: string; root: string }>((resolve) => (onReady = resolve))
  lines.on('line', (line) => {
    const msg = JSON.parse(line) as { ready?: boolean; url: string; root: string } & Answer
    if (msg.ready) return onReady(msg)
    waiting.get(msg.re)?.(msg)
  })
  let next = 1
  const ask = (cmd: Record<string, unknown>): Promise<Answer> => {
    const id = next++
    return new Promise((resolve) => {
      waiting.set(id, resolve)
      child.stdin.write(JSON.stringify({ id, ...cmd }) + '\n')
    })
  }
  const exited = new Promise((resolve) => child.on('exit', resolve))
  const { url, root } = await ready
  assert.match(url, /^ws:\/\/127\.0\.0\.1:\d+\/ws\/chat$/)
  trustRoot(Buffer.from(root, 'base64'))
  try {
    const auth = freshAuth()
    const first = connect({ url }, auth)
    const { qr } = await first.update((u) => !!u.qr)
    const paired = await ask({ cmd: 'scan', qr })
    assert.equal(paired.ok, true)
    assert.equal((await first.closed).statusCode, 515)
    const link = connect({ url }, auth)
    await link.update((u) => u.connection === 'open')

    const sent = (await ask({ cmd: 'send', from: '4915150000010', name: 'Frank', text: 'over the pipe' })).result as { id: string }
    const got = await link.message((m) => m.key.id === sent.id)
    assert.equal(got.message?.conversation, 'over the pipe')
    const receipt = await ask({ cmd: 'until', kind: 'receipt', match: { id: sent.id } })
    assert.equal((receipt.result as { type: string }).type, 'inactive')

    const bad = await ask({ cmd: 'send', from: '4915150000010' })
    assert.equal(bad.ok, false)
    assert.match(bad.error ?? '', /text/)

    const pushed = await ask({
      cmd: 'push',
      node: { tag: 'notification', attrs: { from: 's.whatsapp.net', id: 'N1', type: 'test' }, content: [{ tag: 'x', attrs: {}, content: { bytes: 'AAE=' } }] },
    })
    assert.equal(pushed.result, 1)
    const ack = await ask({ cmd: 'until', kind: 'ack', match: { id: 'N1' } })
    assert.equal((ack.result as { class: string }).class, 'notification')

    await ask({ cmd: 'close_with', close: { failure: 403 } })
    assert.equal((await link.closed).statusCode, 403)
  } finally {
    untrustRoot()
    child.stdin.end()
    await exited
  }
})
