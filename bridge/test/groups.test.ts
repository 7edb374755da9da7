import { test } from 'node:test'
import assert from 'node:assert/strict'
import { addsMe, contactEvent, PushNames } from '../src/groups.js'

test('a participant update adds the account only when it names the account', () => {
  const me = { id: '4915150000001:7@s.whatsapp.net', lid: '100000000000001:7@lid' }
  type Update = Parameters<typeof addsMe>[0]
  const rows: [string, Update, boolean][] = [
    ['by phone number', { action: 'add', participants: [{ id: '4915150000001@s.whatsapp.net' }] }, true],
    ['by hidden id', { action: 'add', participants: [{ id: '100000000000001@lid' }] }, true],
    ['by hidden id, with the number beside it', { action: 'add', participants: [{ id: '100000000000009@lid', phoneNumber: '4915150000001@s.whatsapp.net' }] }, true],
    ['among others', { action: 'add', participants: [{ id: '4915150000002@s.whatsapp.net' }, { id: '4915150000001@s.whatsapp.net' }] }, true],
    ['as a plain address', { action: 'add', participants: ['4915150000001@s.whatsapp.net'] }, true],
    ['someone else', { action: 'add', participants: [{ id: '4915150000002@s.whatsapp.net' }] }, false],
    ['the same number on the hidden-id server', { action: 'add', participants: [{ id: '4915150000001@lid' }] }, false],
    ['a number that only begins like ours', { action: 'add', participants: [{ id: '49151500000012@s.whatsapp.net' }] }, false],
    ['removed, not added', { action: 'remove', participants: [{ id: '4915150000001@s.whatsapp.net' }] }, false],
    ['promoted', { action: 'promote', participants: [{ id: '4915150000001@s.whatsapp.net' }] }, false],
  ]
  for (const [label, update, want] of rows) assert.equal(addsMe(update, me), want, label)
})

test('push names are passed on once per change of each address', () => {
  const names = new PushNames()
  const seen = [
    ['a@s.whatsapp.net', 'Anna'],
    ['a@s.whatsapp.net', 'Anna'],
    ['b@s.whatsapp.net', 'Anna'],
    ['a@s.whatsapp.net', 'Anna B.'],
    ['a@s.whatsapp.net', ''],
    ['a@s.whatsapp.net', 'Anna'],
  ].map(([jid, name]) => names.seen(jid as string, name as string))
  assert.deepEqual(seen, [
    { old: '', new: 'Anna' },
    undefined,
    { old: '', new: 'Anna' },
    { old: 'Anna', new: 'Anna B.' },
    undefined,
    { old: 'Anna B.', new: 'Anna' },
  ])
})

test("a contact of the phone's address book becomes the program's contact event", () => {
  const jid = (s: string | undefined) => s ?? ''
  const rows: [string, { id?: string; name?: string }, unknown][] = [
    ['named', { id: '4915150000070@s.whatsapp.net', name: 'Dora' }, { jid: '4915150000070@s.whatsapp.net', timestamp: 5, full_name: 'Dora' }],
    ['without a name: no action', { id: '100000000000070@lid' }, { jid: '100000000000070@lid', timestamp: 5 }],
    ['without an address', { name: 'Dora' }, undefined],
  ]
  for (const [label, c, want] of rows) assert.deepEqual(contactEvent(c, jid, 5), want, label)
})
