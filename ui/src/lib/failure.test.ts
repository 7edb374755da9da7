import { describe, expect, test } from 'vitest'
import { failureWords, unreachedText, unwordedText } from './failure'

describe('the words of a failure', () => {
  const rows: { name: string; raw: string; text: string; details?: string }[] = [
    { name: 'a sentence of the archive stays as it is', raw: 'Track this chat first.', text: 'Track this chat first.' },
    {
      name: 'a sentence that quotes its subject stays',
      raw: '“Service team” is already in the archive; nothing new in this file.',
      text: '“Service team” is already in the archive; nothing new in this file.',
    },
    {
      name: 'a sentence whose part after a colon is words, not a cause, stays',
      raw: 'Dates were read month first (03/11 as 11 March): no day above 12. If that’s wrong, every date from that file is wrong.',
      text: 'Dates were read month first (03/11 as 11 March): no day above 12. If that’s wrong, every date from that file is wrong.',
    },
    {
      name: 'the import sentence without a full stop stays',
      raw: 'This doesn’t look like a WhatsApp chat export: no messages could be read from it. Choose the .zip that WhatsApp’s “Export chat” made, or the .txt inside it',
      text: 'This doesn’t look like a WhatsApp chat export: no messages could be read from it. Choose the .zip that WhatsApp’s “Export chat” made, or the .txt inside it',
    },
    { name: 'a count first stays', raw: '1 file has changed on disk since it was saved.', text: '1 file has changed on disk since it was saved.' },
    { name: 'Chromium’s unanswered request', raw: 'Failed to fetch', text: unreachedText, details: 'Failed to fetch' },
    {
      name: 'Firefox’s unanswered request',
      raw: 'NetworkError when attempting to fetch resource.',
      text: unreachedText,
      details: 'NetworkError when attempting to fetch resource.',
    },
    { name: 'Safari’s unanswered request', raw: 'Load failed', text: unreachedText, details: 'Load failed' },
    {
      name: 'a socket error',
      raw: 'connect: WebSocket Error (getaddrinfo EAI_AGAIN web.whatsapp.com)',
      text: unwordedText,
      details: 'connect: WebSocket Error (getaddrinfo EAI_AGAIN web.whatsapp.com)',
    },
    { name: 'a refused connection in capitals', raw: 'ECONNREFUSED 127.0.0.1:9', text: unwordedText, details: 'ECONNREFUSED 127.0.0.1:9' },
    {
      name: 'an error chain of the program',
      raw: 'open backup: read Manifest.db: database disk image is malformed',
      text: unwordedText,
      details: 'open backup: read Manifest.db: database disk image is malformed',
    },
    { name: 'a bare lower-case error', raw: 'bad request', text: unwordedText, details: 'bad request' },
    {
      name: 'a sentence naming a socket error as its cause keeps the sentence',
      raw: 'Couldn’t get a code: connect: WebSocket Error (getaddrinfo EAI_AGAIN web.whatsapp.com)',
      text: 'Couldn’t get a code.',
      details: 'connect: WebSocket Error (getaddrinfo EAI_AGAIN web.whatsapp.com)',
    },
    {
      name: 'a sentence naming an error chain as its cause keeps the sentence',
      raw: 'The backup stopped (5 March 2024 14:07): write archive.db: disk I/O error',
      text: 'The backup stopped (5 March 2024 14:07).',
      details: 'write archive.db: disk I/O error',
    },
    { name: 'SQLite’s words', raw: 'SQLite said: malformed inverted index', text: unwordedText, details: 'SQLite said: malformed inverted index' },
    { name: 'nothing at all', raw: '  ', text: unwordedText },
  ]
  test.each(rows)('$name', ({ raw, text, details }) => {
    expect(failureWords(raw)).toEqual(details === undefined ? { text } : { text, details })
  })

  test.each([
    ['a technical text reads as the sentence given', 'connect: WebSocket Error (getaddrinfo EAI_AGAIN web.whatsapp.com)', { text: 'The link failed.', details: 'connect: WebSocket Error (getaddrinfo EAI_AGAIN web.whatsapp.com)' }],
    ['a sentence of the archive stays', 'Track this chat first.', { text: 'Track this chat first.' }],
  ])('with a sentence of its own for technical texts: %s', (_label, raw, want) => {
    expect(failureWords(raw, 'The link failed.')).toEqual(want)
  })
})
