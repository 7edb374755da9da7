import { test } from 'node:test'
import assert from 'node:assert/strict'
import { classifyClose, reconnectDelayMs, type CloseInput, type Close } from '../src/closes.js'

test('every close code gives one outcome', () => {
  const rows: [string, CloseInput, Close][] = [
    ['ended by the program', { statusCode: 401, endedByUs: true }, { kind: 'ended' }],
    ['failure 401', { statusCode: 401, data: { reason: '401' }, endedByUs: false }, { kind: 'logged_out', reason: 401 }],
    ['stream error 401', { statusCode: 401, message: 'Stream Errored (conflict)', endedByUs: false }, { kind: 'logged_out', reason: 401 }],
    ['conflict device_removed', { statusCode: 440, data: { tag: 'conflict', attrs: { type: 'device_removed' } }, endedByUs: false }, { kind: 'logged_out', reason: 401 }],
    ['conflict replaced', { statusCode: 440, data: { tag: 'conflict', attrs: { type: 'replaced' } }, endedByUs: false }, { kind: 'stream_replaced' }],
    ['conflict without a type', { statusCode: 440, endedByUs: false }, { kind: 'stream_replaced' }],
    ['temporary ban', { statusCode: 402, data: { reason: '402', code: '101', expire: '3600' }, endedByUs: false }, { kind: 'temporary_ban', code: 101, expire: 3600 }],
    ['ban without attributes', { statusCode: 402, endedByUs: false }, { kind: 'temporary_ban', code: 0, expire: 0 }],
    ['client outdated', { statusCode: 405, endedByUs: false }, { kind: 'client_outdated' }],
    ['QR codes ran out', { statusCode: 408, message: 'QR refs attempts ended', endedByUs: false }, { kind: 'qr_timeout' }],
    ['connection lost', { statusCode: 408, message: 'Connection was lost', endedByUs: false }, { kind: 'disconnected' }],
    ['connection closed', { statusCode: 428, endedByUs: false }, { kind: 'disconnected' }],
    ['bad session', { statusCode: 500, endedByUs: false }, { kind: 'disconnected' }],
    ['unavailable', { statusCode: 503, endedByUs: false }, { kind: 'disconnected' }],
    ['no status at all', { endedByUs: false }, { kind: 'disconnected' }],
    ['restart after pairing', { statusCode: 515, endedByUs: false }, { kind: 'restart' }],
    ['main device gone', { statusCode: 403, message: 'Connection Failure', endedByUs: false }, { kind: 'logged_out', reason: 403 }],
    ['unknown logout', { statusCode: 406, message: 'Connection Failure', endedByUs: false }, { kind: 'logged_out', reason: 406 }],
    ['bad user agent', { statusCode: 409, message: 'Connection Failure', endedByUs: false }, { kind: 'connect_failure', reason: 409, message: 'Connection Failure' }],
    ['multi-device mismatch', { statusCode: 411, message: 'Multi-device beta not joined', endedByUs: false }, { kind: 'connect_failure', reason: 411, message: 'Multi-device beta not joined' }],
  ]
  for (const [label, input, want] of rows) assert.deepEqual(classifyClose(input), want, label)
})

test('reconnect waits double up to a minute', () => {
  assert.deepEqual([0, 1, 2, 5, 6, 7, 50].map(reconnectDelayMs), [1000, 2000, 4000, 32000, 60000, 60000, 60000])
})
