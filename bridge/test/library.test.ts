import { test } from 'node:test'
import assert from 'node:assert/strict'
import { isBinaryNode, mediaType, receiptType } from '../src/library.js'
import { BridgeError } from '../src/wire.js'

test("the program's texts become the library's media and receipt types, or a bad request", () => {
  const rows: [string, (s: string) => string, string, boolean][] = [
    ['a photo', mediaType, 'image', true],
    ['a voice note', mediaType, 'audio', true],
    ['a sticker, which the program never downloads', mediaType, 'sticker', false],
    ['a history blob, which has a command of its own', mediaType, 'md-msg-hist', false],
    ['upper case', mediaType, 'IMAGE', false],
    ['the history receipt', receiptType, 'hist_sync', true],
    ['a read receipt', receiptType, 'read', true],
    ['a server-error receipt, which has a command of its own', receiptType, 'server-error', false],
    ['empty', receiptType, '', false],
  ]
  for (const [label, convert, text, ok] of rows) {
    if (ok) assert.equal(convert(text), text, label)
    else assert.throws(() => convert(text), (e: unknown) => e instanceof BridgeError && e.kind === 'bad_request', label)
  }
})

test('only stanzas reach the raw listeners, never the bytes of a handshake frame', () => {
  const rows: [string, unknown, boolean][] = [
    ['a stanza', { tag: 'message', attrs: { id: '1' }, content: [] }, true],
    ['a stanza without content', { tag: 'ib', attrs: {} }, true],
    ['handshake bytes', Uint8Array.of(1, 2, 3), false],
    ['a buffer', Buffer.from('frame'), false],
    ['no attributes', { tag: 'message' }, false],
    ['nothing', undefined, false],
    ['a text', 'message', false],
  ]
  for (const [label, v, want] of rows) assert.equal(isBinaryNode(v), want, label)
})
