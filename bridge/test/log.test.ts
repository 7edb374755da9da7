import { test } from 'node:test'
import assert from 'node:assert/strict'
import * as log from '../src/log.js'

test('secrets never reach a log line', () => {
  const lines: string[] = []
  log.setSink((level, module, text) => lines.push(`${level} ${module} ${text}`), true)
  const secret = Buffer.from('0123456789abcdef0123456789abcdef')
  const l = log.libLogger('client').child({ class: 'socket' })
  l.info({ qr: '2@SECRETQR', pairingCode: 'ABCD1234', mediaKey: secret.toString('base64'), iv: 'SECRETIV' }, 'got it')
  l.debug({ node: { attrs: { id: 'm1' }, content: secret } }, 'frame')
  l.warn({ creds: { noiseKey: { private: secret } } })
  l.error({ err: new Error('boom'), bytes: secret })
  console.info('Closing session:', { privKey: secret.toString('hex'), rootKey: secret.toString('base64') })
  // The library's XML dumps show binary content, such as a QR code's refs, in hex.
  l.trace({ xml: `<pair-device><ref>${secret.toString('hex')}</ref></pair-device>` })
  console.log('plain text')
  const all = lines.join('\n')
  for (const s of ['SECRETQR', 'ABCD1234', secret.toString('base64'), secret.toString('hex'), 'SECRETIV', '0123456789abcdef']) {
    assert.ok(!all.includes(s), `${s} leaked into:\n${all}`)
  }
  assert.ok(all.includes('info client/socket got it'))
  assert.ok(all.includes('<32 bytes>'))
  assert.ok(all.includes('Closing session: <object>'))
  assert.ok(all.includes('debug console plain text'))
  assert.ok(all.includes('<ref>[64 chars]</ref>'))
})

test('debug lines are dropped while debug is off', () => {
  const lines: string[] = []
  log.setSink((level, _m, text) => lines.push(`${level} ${text}`), false)
  log.libLogger('client').debug({}, 'quiet')
  log.libLogger('client').info({}, 'loud')
  assert.deepEqual(lines, ['info loud {}'])
})
