// The number mappings the bridge hands back to the library are read from a
// history record's top level alone; everything else in it is passed over.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { proto } from '@whiskeysockets/baileys'
import { lidMappings } from '../src/history.js'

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
