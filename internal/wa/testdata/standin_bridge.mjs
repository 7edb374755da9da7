// A stand-in for the bridge in the client's tests: speaks the bridge's
// protocol on fds 3 and 4 and plays a script of steps, one JSON object a line
// (bridge_client_test.cc writes them):
//   {"library": "x"}            what hello answers as the library version
//   {"version": [2, 3000, 1]}   what latest_version answers; a text: its failure
//   {"hellos": PATH}            each hello from now on adds a line to PATH
//   {"await": "connect"}        waits for that command (answered later) and logs
//                               it, its credentials left out
//   {"answer": "connect", "result": …}   answers the awaited command
//   {"fail": "connect", "kind": "connect_failed", "text": "…"}   fails it
//   {"send": {…}, "times": n}   one line on fd 4 (n lines, each written whole
//                               before the next, when times is given)
//   {"mark": "path"}            writes an empty file there
//   {"raw": "text"}             text on fd 4 as it stands (no newline added)
//   {"stderr": "text", "times": n}, {"stdout": …}   lines on stderr / stdout
//   {"request": {…}}            a request; its answer goes out as a log line
//   {"request_nowait": {…}}     a request whose answer is only logged later
//   {"await_eof": true}         waits until fd 3 closes
//   {"exit": n}                 exits with status n
// Commands not awaited are answered at once: hello, new_creds, disconnect,
// reset, latest_version (once a version step ran); others never. After the last step it exits when fd 3 closes.
import { appendFileSync, readFileSync, writeFileSync, writeSync } from 'node:fs'
import { Socket } from 'node:net'

const steps = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l))
const send = (o) => writeSync(4, JSON.stringify(o) + '\n')
const log = (text) => send({ log: 'info', module: 'standin', text })

let library = '7.0.0-rc14'
let version // what latest_version answers: [3 numbers], or a text to fail with
let hellos // a file each hello adds a line to
let eof = false
const eofWaiters = []
const awaited = new Map() // command name -> [resolve, id]
const commandWaiters = new Map()
let nextReq = 1
const pending = new Map()

const input = new Socket({ fd: 3, readable: true, writable: false })
input.setEncoding('utf8')
let buf = ''
input.on('data', (c) => {
  buf += c
  let nl
  while ((nl = buf.indexOf('\n')) >= 0) {
    const line = buf.slice(0, nl)
    buf = buf.slice(nl + 1)
    const m = JSON.parse(line)
    if (typeof m.re === 'number') {
      const p = pending.get(m.re)
      if (p) {
        pending.delete(m.re)
        p(m)
      }
      continue
    }
    const w = commandWaiters.get(m.cmd)
    if (w) {
      commandWaiters.delete(m.cmd)
      awaited.set(m.cmd, m.id)
      log('command ' + JSON.stringify({ ...m, creds: m.creds === undefined ? undefined : '…' }))
      w()
      continue
    }
    if (m.cmd === 'hello') {
      if (hellos) appendFileSync(hellos, 'hello\n')
      send({ re: m.id, ok: true, result: { library, node: process.version } })
    }
    else if (m.cmd === 'new_creds') send({ re: m.id, ok: true, result: { creds: JSON.stringify({ noiseKey: 'stand-in' }) } })
    else if (m.cmd === 'disconnect' || m.cmd === 'reset') send({ re: m.id, ok: true, result: null })
    else if (m.cmd === 'latest_version' && Array.isArray(version)) send({ re: m.id, ok: true, result: version })
    else if (m.cmd === 'latest_version' && version !== undefined)
      send({ re: m.id, ok: false, error: { kind: 'failed', text: version } })
  }
})
input.on('end', () => {
  eof = true
  for (const w of eofWaiters) w()
})

function request(r) {
  const req = nextReq++
  send({ req, ...r })
  return new Promise((resolve) => pending.set(req, resolve))
}

for (const s of steps) {
  if (s.library !== undefined) library = s.library
  else if (s.version !== undefined) version = s.version
  else if (s.hellos !== undefined) hellos = s.hellos
  else if (s.await !== undefined) await new Promise((resolve) => commandWaiters.set(s.await, resolve))
  else if (s.answer !== undefined) send({ re: awaited.get(s.answer), ok: true, result: s.result ?? null })
  else if (s.fail !== undefined) send({ re: awaited.get(s.fail), ok: false, error: { kind: s.kind ?? 'failed', text: s.text ?? 'failed' } })
  else if (s.send !== undefined) for (let i = 0; i < (s.times ?? 1); i++) send(s.send)
  else if (s.mark !== undefined) writeFileSync(s.mark, '')
  else if (s.raw !== undefined) writeSync(4, s.raw)
  else if (s.stderr !== undefined) for (let i = 0; i < (s.times ?? 1); i++) writeSync(2, s.stderr + '\n')
  else if (s.stdout !== undefined) for (let i = 0; i < (s.times ?? 1); i++) writeSync(1, s.stdout + '\n')
  else if (s.request !== undefined) log('answer ' + JSON.stringify(await request(s.request)))
  else if (s.request_nowait !== undefined) request(s.request_nowait).then((a) => log('late answer ' + JSON.stringify(a)))
  else if (s.await_eof !== undefined) {
    if (!eof) await new Promise((resolve) => eofWaiters.push(resolve))
  } else if (s.exit !== undefined) process.exit(s.exit)
}
if (!eof) await new Promise((resolve) => eofWaiters.push(resolve))
process.exit(0)
