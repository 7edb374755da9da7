// The library's own socket against the fake WhatsApp server on loopback:
// pairing, login, message delivery with receipts, redelivery, and every way
// the server ends a connection. These pin down what the fake does, so that
// the bridge's tests can rely on it, and what the library does with it.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { proto } from '@whiskeysockets/baileys'
import { start, type Close, type FakeWhatsApp } from './fakewa/index.js'
import { Seam, connect, end, freshAuth, pairAndLogin, type Auth } from './fakewa/client.js'
import { classifyClose, type Close as Outcome } from '../src/closes.js'

async function withFake(body: (wa: FakeWhatsApp) => Promise<void>, o: Parameters<typeof start>[0] = {}): Promise<void> {
  const wa = await start(o)
  try {
    await body(wa)
    // The fake understood everything the library sent it.
    assert.deepEqual(wa.server.faults, [])
  } finally {
    await wa.stop()
  }
}

const text = (m: proto.IMessage | null | undefined) => m?.conversation ?? m?.extendedTextMessage?.text ?? undefined

test('pairing by QR code: the codes name the refs, the phone scans, the server restarts the stream, the device logs in', () =>
  withFake(async (wa) => {
    const auth = freshAuth()
    const first = connect(wa, auth)
    const { qr } = await first.update((u) => !!u.qr)
    const reg = await wa.until('registration')
    assert.equal(reg.refs.length, 6)
    assert.ok(qr?.startsWith(`https://wa.me/settings/linked_devices#${reg.refs[0]},`), 'the first code carries the first ref')
    assert.equal(auth.creds.account, undefined)

    const dev = await wa.phone.scan(qr as string)
    assert.ok(await first.update((u) => u.isNewLogin === true))
    const restart = await first.closed
    assert.equal(restart.statusCode, 515)
    assert.deepEqual(classifyClose({ ...restart, endedByUs: false }), { kind: 'restart' })
    assert.ok(auth.creds.account, 'the signed device identity is stored')
    assert.equal(auth.creds.me?.id, dev.jid)
    assert.equal(auth.creds.me?.lid, dev.lid)

    const second = connect(wa, auth)
    await second.update((u) => u.connection === 'open')
    const login = await wa.until('login')
    assert.equal(login.device, dev.jid)
    // The device uploaded its pre-keys, and the server keeps them.
    const up = await wa.until('prekeys')
    assert.ok(up.count > 0)
    assert.equal(dev.preKeys.size, up.count)
    await end(second)
  }))

test('a run of QR codes that nobody scans ends in the time-out', () =>
  withFake(
    async (wa) => {
      const link = connect(wa, freshAuth(), { qrTimeout: 1 })
      const closed = await link.closed
      assert.equal(link.updates.filter((u) => u.qr).length, 3)
      assert.equal(closed.statusCode, 408)
      assert.deepEqual(classifyClose({ ...closed, endedByUs: false }), { kind: 'qr_timeout' })
    },
    { qrRefs: 3 },
  ))

test('a paired device logs in again with its stored credentials; a stranger is refused', () =>
  withFake(async (wa) => {
    const { auth, link } = await pairAndLogin(wa)
    await end(link)
    const again = connect(wa, auth)
    await again.update((u) => u.connection === 'open')
    assert.equal(wa.server.log.login.length, 2)
    await end(again)

    // The same account and device number, but another noise key.
    const stranger: Auth = freshAuth()
    stranger.creds.me = auth.creds.me
    stranger.creds.account = auth.creds.account
    const refused = await connect(wa, stranger).closed
    assert.equal(refused.statusCode, 401)
  }))

test('1:1 messages: pkmsg until the sender heard back, msg after; each decrypts and is receipted once', () =>
  withFake(async (wa) => {
    const { link } = await pairAndLogin(wa)
    const alice = wa.contact('4915150000002', { name: 'Alice' })
    for (const [i, want] of (['pkmsg', 'pkmsg', 'msg', 'msg'] as const).entries()) {
      if (i === 2) await alice.heardBack()
      const body = `hello ${i}`
      const sent = await alice.send({ conversation: body })
      const got = await link.message((m) => m.key.id === sent.id)
      assert.equal(text(got.message), body)
      assert.equal(got.key.remoteJid, alice.jid)
      assert.equal(got.pushName, 'Alice')
      const delivery = await wa.until('delivery', (d) => d.id === sent.id)
      const enc = (delivery.node.content as unknown as { attrs: { type: string } }[])[0]
      assert.equal(enc?.attrs.type, want)
      const r = await wa.until('receipt', (x) => x.id === sent.id)
      assert.equal(r.to, alice.jid)
      assert.equal(r.type, 'inactive')
    }
    assert.equal(wa.receipts().length, 4)
    assert.deepEqual(wa.nacks(), [])
    await end(link)
  }))

test('a message sent while the device is away arrives offline when it logs in', () =>
  withFake(async (wa) => {
    const { auth, link } = await pairAndLogin(wa)
    await end(link)
    const bob = wa.contact('4915150000003', { name: 'Bob' })
    const sent = await bob.send({ conversation: 'while you were out' })
    assert.equal(wa.deliveries().length, 0)
    const back = connect(wa, auth)
    const got = await back.message((m) => m.key.id === sent.id)
    assert.equal(text(got.message), 'while you were out')
    const d = await wa.until('delivery', (x) => x.id === sent.id)
    assert.equal(d.offline, true)
    // The device answered the server's preview of the backlog.
    await wa.until('stanza', (s) => s.node.tag === 'ib' && Array.isArray(s.node.content) && s.node.content[0]?.tag === 'offline_batch')
    assert.equal(d.node.attrs.offline, '1')
    await wa.until('receipt', (r) => r.id === sent.id)
    await end(back)
  }))

test('an unreceipted message comes again after a reconnect, marked offline, byte for byte, and decrypts again', async (t) => {
  // Rows: the first message of a session, a later one, and a group message
  // whose sender key comes in the same stanza.
  const rows: { label: string; warmUp: boolean; how: '1:1' | 'group' | 'own'; parts: string[] }[] = [
    { label: 'pkmsg', warmUp: false, how: '1:1', parts: ['pkmsg'] },
    { label: 'msg', warmUp: true, how: '1:1', parts: ['msg'] },
    { label: 'group pkmsg + skmsg', warmUp: false, how: 'group', parts: ['pkmsg', 'skmsg'] },
    { label: "the own phone's message", warmUp: false, how: 'own', parts: ['pkmsg'] },
  ]
  for (const row of rows) {
    await t.test(row.label, () =>
      withFake(async (wa) => {
        const seam = new Seam()
        const { auth, link } = await seam.pairAndLogin(wa)
        const carol = wa.contact('4915150000004', { name: 'Carol' })
        if (row.warmUp) {
          const w = await carol.send({ conversation: 'warm-up' })
          await wa.until('receipt', (r) => r.id === w.id)
          await carol.heardBack()
        }

        const payload = proto.Message.encode({ conversation: 'unsaved the first time' }).finish()
        const sent =
          row.how === 'group'
            ? await carol.sendToGroup('120363000000000002@g.us', payload)
            : row.how === 'own'
              ? await wa.phone.sendAsMe(carol.jid, { conversation: 'unsaved the first time' })
              : await carol.send(payload)
        seam.unsaved.add(sent.id)
        const dropped = await link.closed
        assert.equal(dropped.message, 'not saved')
        assert.ok(!wa.receipts().some((r) => r.id === sent.id), 'no receipt for the unsaved message')
        assert.deepEqual(wa.acks().filter((a) => a.id === sent.id), [], 'no ack or NACK for it either')

        const again = seam.connect(wa, auth)
        const got = await again.message((m) => m.key.id === sent.id)
        assert.equal(text(got.message), 'unsaved the first time')
        await wa.until('receipt', (r) => r.id === sent.id)
        const ds = wa.deliveries().filter((d) => d.id === sent.id)
        assert.deepEqual(
          ds.map((d) => d.offline),
          [false, true],
        )
        const encOf = (d: (typeof ds)[number] | undefined) =>
          ((d?.node.content ?? []) as unknown as { attrs: { type: string }; content: Uint8Array }[]).map((e) => [e.attrs.type, Buffer.from(e.content)])
        assert.deepEqual(encOf(ds[0]).map(([type]) => type), row.parts)
        assert.deepEqual(encOf(ds[1]), encOf(ds[0]))
        // Both decryptions of the 1:1 part gave the same exact plaintext
        // (padding removed): the phone's message, or the sender key.
        const seen = seam.plaintexts.get(sent.id) ?? []
        assert.equal(seen.length, 2)
        assert.deepEqual(seen[1], seen[0])
        if (row.how !== 'group') assert.deepEqual(seen[0], Buffer.from(sent.plaintext))
        assert.deepEqual(wa.nacks(), [])
        assert.ok(!wa.receipts().some((r) => r.type === 'retry'))
        await end(again)
      }),
    )
  }
})

test('a replayed message that was already receipted is refused with a NACK and is not sent again', () =>
  withFake(async (wa) => {
    const { auth, link } = await pairAndLogin(wa)
    const dave = wa.contact('4915150000005')
    const first = await dave.send({ conversation: 'one' })
    await wa.until('receipt', (r) => r.id === first.id)
    const second = await dave.send({ conversation: 'two' })
    await wa.until('receipt', (r) => r.id === second.id)
    wa.replay(second.id)
    const nack = await wa.until('ack', (a) => a.id === second.id)
    assert.equal(nack.error, '487')
    await end(link)
    const back = connect(wa, auth)
    await back.update((u) => u.connection === 'open')
    assert.equal(wa.deliveries().filter((d) => d.id === second.id && d.offline).length, 0)
    await end(back)
  }))

test('a group message: the sender key comes in a 1:1 part the first time, later ones are skmsg only', () =>
  withFake(async (wa) => {
    const { link } = await pairAndLogin(wa)
    const erin = wa.contact('4915150000006', { name: 'Erin' })
    const group = '120363000000000001@g.us'
    for (const [i, parts] of [['pkmsg', 'skmsg'], ['skmsg']].entries()) {
      const sent = await erin.sendToGroup(group, { conversation: `to the group ${i}` })
      const got = await link.message((m) => m.key.id === sent.id)
      assert.equal(text(got.message), `to the group ${i}`)
      assert.equal(got.key.remoteJid, group)
      assert.equal(got.key.participant, erin.jid)
      const d = await wa.until('delivery', (x) => x.id === sent.id)
      assert.deepEqual((d.node.content as unknown as { attrs: { type: string } }[]).map((e) => e.attrs.type), parts)
      const r = await wa.until('receipt', (x) => x.id === sent.id)
      assert.equal(r.to, group)
      assert.equal(r.participant, erin.jid)
    }
    await end(link)
  }))

test("a message the user wrote on the phone arrives as the account's own, with a sender receipt", () =>
  withFake(async (wa) => {
    const { link } = await pairAndLogin(wa)
    const chat = '4915150000007@s.whatsapp.net'
    const sent = await wa.phone.sendAsMe(chat, { conversation: 'from my phone' })
    const got = await link.message((m) => m.key.id === sent.id)
    assert.equal(got.key.fromMe, true)
    assert.equal(got.key.remoteJid, chat)
    assert.equal(text(got.message), 'from my phone')
    const r = await wa.until('receipt', (x) => x.id === sent.id)
    assert.equal(r.type, 'sender')
    await end(link)
  }))

test('every way the server ends a connection reaches the socket with its status code', () =>
  withFake(async (wa) => {
    const { auth, link: firstLink } = await pairAndLogin(wa)
    await end(firstLink)
    const rows: [string, Close, number, Outcome][] = [
      ['logged out', { failure: 401 }, 401, { kind: 'logged_out', reason: 401 }],
      ['temporary ban', { failure: 402, attrs: { code: '101', expire: '3600' } }, 402, { kind: 'temporary_ban', code: 101, expire: 3600 }],
      ['main device gone', { failure: 403 }, 403, { kind: 'logged_out', reason: 403 }],
      ['client outdated', { failure: 405 }, 405, { kind: 'client_outdated' }],
      ['unknown logout', { failure: 406 }, 406, { kind: 'logged_out', reason: 406 }],
      ['bad user agent', { failure: 409 }, 409, { kind: 'connect_failure', reason: 409, message: 'Connection Failure' }],
      ['server failure 500', { failure: 500 }, 500, { kind: 'disconnected' }],
      ['restart required', { streamError: 515 }, 515, { kind: 'restart' }],
      ['stream error 503', { streamError: 503 }, 503, { kind: 'disconnected' }],
      ['stream error 401', { streamError: 401 }, 401, { kind: 'logged_out', reason: 401 }],
      ['replaced', { conflict: 'replaced' }, 440, { kind: 'stream_replaced' }],
      ['device removed', { conflict: 'device_removed' }, 440, { kind: 'logged_out', reason: 401 }],
      ['stream end', { streamEnd: true }, 428, { kind: 'disconnected' }],
      ['dropped', { drop: true }, 428, { kind: 'disconnected' }],
    ]
    for (const [label, how, code, outcome] of rows) {
      // Once on an open connection, once in place of the login's success.
      for (const when of ['open', 'login'] as const) {
        if (when === 'login') wa.failNextLogin(how)
        const link = connect(wa, auth)
        if (when === 'open') {
          await link.update((u) => u.connection === 'open')
          wa.closeWith(how)
        }
        const closed = await link.closed
        const at = `${label} at ${when}`
        assert.equal(closed.statusCode, code, at)
        assert.deepEqual(classifyClose({ ...closed, endedByUs: false }), outcome, at)
        assert.equal(link.updates.filter((u) => u.connection === 'close').length, 1, at)
        if (when === 'login') assert.ok(!link.updates.some((u) => u.connection === 'open'), at)
      }
    }
  }))

test('pairing by phone code: the code request alone links nothing; the code typed on the phone pairs the device', () =>
  withFake(async (wa) => {
    const auth = freshAuth()
    const first = connect(wa, auth)
    await first.update((u) => !!u.qr)
    const code = await first.sock.requestPairingCode('4915150000001')
    assert.match(code, /^[0-9A-Z]{8}$/)
    const asked = await wa.until('codeRequest')
    assert.equal(asked.phone, '4915150000001@s.whatsapp.net')
    // The library writes me at once; only the signed identity means linked.
    assert.equal(auth.creds.me?.id, '4915150000001@s.whatsapp.net')
    assert.equal(auth.creds.account, undefined)

    // A wrong code cannot be unwrapped into the device's key.
    await assert.rejects(wa.phone.enterCode(code === 'AAAAAAAA' ? 'BBBBBBBB' : 'AAAAAAAA'))
    const dev = await wa.phone.enterCode(code)
    assert.ok(await first.update((u) => u.isNewLogin === true))
    assert.equal((await first.closed).statusCode, 515)
    assert.equal(auth.creds.me?.id, dev.jid)
    assert.ok(auth.creds.account)
    const link = connect(wa, auth)
    await link.update((u) => u.connection === 'open')
    await end(link)
  }))

// Protobuf by hand, so that field order and unknown fields are the test's.
function varint(n: number): Buffer {
  const out: number[] = []
  while (n > 0x7f) {
    out.push((n & 0x7f) | 0x80)
    n = Math.floor(n / 128)
  }
  out.push(n)
  return Buffer.from(out)
}
const field = (n: number, bytes: Uint8Array) => Buffer.concat([varint((n << 3) | 2), varint(bytes.length), bytes])
const unknownVarint = (n: number, v: number) => Buffer.concat([varint(n << 3), varint(v)])

test("the phone's exact bytes are what the device decrypts: fields out of order, an unknown field, the own-device wrapper", () =>
  withFake(async (wa) => {
    const seam = new Seam()
    const { link } = await seam.pairAndLogin(wa)
    // extendedTextMessage (6) before conversation (1), then field 9999.
    const inner = Buffer.concat([field(6, field(1, Buffer.from('x'))), field(1, Buffer.from('hi')), unknownVarint(9999, 7)])
    const chat = '4915150000008@s.whatsapp.net'
    // deviceSentMessage (31): message (2) before destinationJid (1), and an unknown field.
    const wrapped = field(31, Buffer.concat([field(2, inner), field(1, Buffer.from(chat)), unknownVarint(77, 1)]))
    const rows: [string, () => Promise<{ id: string; plaintext: Uint8Array }>, boolean][] = [
      ['from a contact', () => wa.contact('4915150000009').send(inner), false],
      ['from the own phone', () => wa.phone.sendAsMe(chat, wrapped), true],
    ]
    for (const [label, send, fromMe] of rows) {
      const sent = await send()
      const got = await link.message((m) => m.key.id === sent.id)
      assert.equal(got.key.fromMe, fromMe, label)
      assert.equal(got.message?.conversation, 'hi', label)
      assert.deepEqual(seam.plaintexts.get(sent.id), [Buffer.from(sent.plaintext)], label)
      assert.notDeepEqual(Buffer.from(proto.Message.encode(got.message ?? {}).finish()), Buffer.from(sent.plaintext), `${label}: the library's own message lost the bytes`)
    }
    await end(link)
  }))

test('a message the device cannot decrypt gets a retry receipt and a NACK, and is not sent again', () =>
  withFake(async (wa) => {
    const { auth, link } = await pairAndLogin(wa)
    const gina = wa.contact('4915150000011')
    const good = await gina.send({ conversation: 'fine' })
    await wa.until('receipt', (r) => r.id === good.id)
    await gina.heardBack()
    const bad = await gina.send({ conversation: 'spoilt' }, { corrupt: true })
    const retry = await wa.until('receipt', (r) => r.id === bad.id)
    assert.equal(retry.type, 'retry')
    const nack = await wa.until('ack', (a) => a.id === bad.id)
    assert.equal(nack.error, '500')
    await end(link)
    const back = connect(wa, auth)
    await back.update((u) => u.connection === 'open')
    assert.ok(!wa.deliveries().some((d) => d.id === bad.id && d.offline))
    await end(back)
  }))

test('a second login of the same device replaces the first connection', () =>
  withFake(async (wa) => {
    const { auth, link } = await pairAndLogin(wa)
    const second = connect(wa, auth)
    const replaced = await link.closed
    assert.equal(replaced.statusCode, 440)
    assert.deepEqual(classifyClose({ ...replaced, endedByUs: false }), { kind: 'stream_replaced' })
    await second.update((u) => u.connection === 'open')
    await end(second)
  }))

test('any stanza can be pushed to the device as it is: a call offer reaches the call event and is acked', () =>
  withFake(async (wa) => {
    const { link } = await pairAndLogin(wa)
    const caller = '4915150000012@s.whatsapp.net'
    const call = new Promise<{ id: string; status: string; from: string }>((resolve) =>
      link.sock.ev.on('call', (calls) => calls[0] && resolve(calls[0] as never)),
    )
    const sent = wa.push({
      tag: 'call',
      attrs: { from: caller, id: 'C1', t: String(Math.floor(Date.now() / 1000)) },
      content: [{ tag: 'offer', attrs: { 'call-id': 'CALL1', 'call-creator': caller } }],
    })
    assert.equal(sent, 1)
    const got = await call
    assert.equal(got.id, 'CALL1')
    assert.equal(got.status, 'offer')
    assert.equal(got.from, caller)
    const ack = await wa.until('ack', (a) => a.id === 'C1')
    assert.equal(ack.class, 'call')
    await end(link)
  }))

test('a server that falls silent is given up by the keep-alive as a lost connection', () =>
  withFake(async (wa) => {
    const { auth, link: first } = await pairAndLogin(wa)
    await end(first)
    const link = connect(wa, auth, { keepAliveIntervalMs: 50 })
    await link.update((u) => u.connection === 'open')
    wa.closeWith({ silence: true })
    const closed = await link.closed
    assert.equal(closed.statusCode, 408)
    assert.deepEqual(classifyClose({ ...closed, endedByUs: false }), { kind: 'disconnected' })
  }))

test('sends that overlap each get a counter of their own: every message decrypts once and is receipted', () =>
  withFake(async (wa) => {
    const { link } = await pairAndLogin(wa)
    const hana = wa.contact('4915150000014', { name: 'Hana' })
    const first = await hana.send({ conversation: 'first' })
    await wa.until('receipt', (r) => r.id === first.id)
    // Sends and the contact hearing back, all at once.
    const at = (i: number) => hana.send({ conversation: `at once ${i}` })
    const sent = (await Promise.all([...Array.from({ length: 20 }, (_, i) => at(i)), hana.heardBack().then(() => undefined), ...Array.from({ length: 20 }, (_, i) => at(20 + i))])).filter((s) => s !== undefined)
    for (const s of sent) await wa.until('receipt', (r) => r.id === s.id)
    assert.deepEqual(wa.nacks(), [])
    assert.ok(!wa.receipts().some((r) => r.type === 'retry'), 'a counter came twice')
    await end(link)
  }))

// The library may pause after each retry receipt inside the lock every
// message takes; with every timer stopped, such a pause never ends, so the
// message behind one that does not decrypt is receipted only when there is
// none.
test('a message that does not decrypt holds up none behind it: receipted with every timer stopped', (t) =>
  withFake(async (wa) => {
    const { link } = await pairAndLogin(wa)
    const ivan = wa.contact('4915150000015')
    const warm = await ivan.send({ conversation: 'warm-up' })
    await wa.until('receipt', (r) => r.id === warm.id)
    await ivan.heardBack()
    t.mock.timers.enable({ apis: ['setTimeout'] })
    try {
      const bad = await ivan.send({ conversation: 'spoilt' }, { corrupt: true })
      const next = await ivan.send({ conversation: 'behind it' })
      await wa.until('receipt', (r) => r.id === next.id)
      assert.equal((await wa.until('receipt', (r) => r.id === bad.id)).type, 'retry')
    } finally {
      t.mock.timers.reset()
    }
    await end(link)
  }))
