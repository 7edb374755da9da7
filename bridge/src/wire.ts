// The two pipes to the program: JSON lines in on fd 3, JSON lines out on fd 4
// (PROTOCOL.md). Requests of the bridge wait for the program's answer under a
// deadline; the program's commands go to one handler.
import { createWriteStream, type WriteStream } from 'node:fs'
import { Socket } from 'node:net'
import { StringDecoder } from 'node:string_decoder'

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json }
export type JsonObject = { [k: string]: Json }

// What a failed command answers: one of the kinds the program maps to its
// well-known errors, and a text for its log.
export class BridgeError extends Error {
  constructor(
    readonly kind: string,
    message: string,
  ) {
    super(message)
  }
}

// A command's text argument, which must be there and not empty.
export function textArg(a: JsonObject, name: string): string {
  const v = a[name]
  if (typeof v !== 'string' || v === '') throw new BridgeError('bad_request', `${String(a.cmd)} needs "${name}"`)
  return v
}

// A command's bytes argument, in Base64; an optional one may be absent or empty.
export function bytesArg(a: JsonObject, name: string, optional = false): Buffer {
  const v = a[name]
  if ((v === undefined || v === '') && optional) return Buffer.alloc(0)
  if (typeof v !== 'string') throw new BridgeError('bad_request', `${String(a.cmd)} needs "${name}"`)
  return Buffer.from(v, 'base64')
}

// The longest line either side accepts; a longer one is a broken peer.
export const MAX_LINE = 64 * 1024 * 1024

type Pending = { resolve: (v: Json) => void; reject: (e: Error) => void; timer: NodeJS.Timeout }

export type CommandHandler = (cmd: string, args: JsonObject) => Promise<Json>

export class Wire {
  private out: WriteStream
  private nextReq = 1
  private pending = new Map<number, Pending>()
  private closed = false

  constructor(
    private onCommand: CommandHandler,
    private onClose: () => void,
  ) {
    this.out = createWriteStream('', { fd: 4, autoClose: false })
    // A program that went away: nothing more can be said.
    this.out.on('error', () => this.close())
    // fd 3 is a socket the program made; read as a stream, so that an exit
    // never waits on a blocked read.
    const input = new Socket({ fd: 3, readable: true, writable: false })
    const decoder = new StringDecoder('utf8')
    let buf = ''
    input.on('data', (chunk) => {
      buf += typeof chunk === 'string' ? chunk : decoder.write(chunk)
      let nl: number
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl)
        buf = buf.slice(nl + 1)
        this.line(line)
      }
      if (buf.length > MAX_LINE) this.close()
    })
    input.on('end', () => this.close())
    input.on('error', () => this.close())
  }

  // One line to the program. Lines are written whole, in order.
  send(obj: JsonObject): void {
    if (this.closed) return
    this.out.write(JSON.stringify(obj) + '\n')
  }

  // Asks the program and waits for its answer; fails past the deadline.
  request(op: string, args: JsonObject, deadlineMs: number): Promise<Json> {
    if (this.closed) return Promise.reject(new BridgeError('closed', 'the program has gone'))
    const req = this.nextReq++
    return new Promise<Json>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(req)
        reject(new BridgeError('deadline', `no answer to ${op} within ${deadlineMs} ms`))
      }, deadlineMs)
      this.pending.set(req, { resolve, reject, timer })
      this.send({ req, op, ...args })
    })
  }

  event(ev: string, fields: JsonObject = {}): void {
    this.send({ ev, ...fields })
  }

  private line(text: string): void {
    let msg: unknown
    try {
      msg = JSON.parse(text)
    } catch {
      // The program never sends a broken line; one that arrives means the
      // pipe can't be trusted any more.
      this.close()
      return
    }
    if (typeof msg !== 'object' || msg === null || Array.isArray(msg)) return this.close()
    const m = msg as JsonObject
    if (typeof m.re === 'number') {
      const p = this.pending.get(m.re)
      if (!p) return
      this.pending.delete(m.re)
      clearTimeout(p.timer)
      if (m.ok === true) p.resolve(m.result ?? null)
      else {
        const e = (m.error ?? {}) as JsonObject
        p.reject(new BridgeError(String(e.kind ?? 'failed'), String(e.text ?? 'the program refused')))
      }
      return
    }
    if (typeof m.id === 'number' && typeof m.cmd === 'string') {
      const id = m.id
      this.onCommand(m.cmd, m).then(
        (result) => this.send({ re: id, ok: true, result }),
        (err: unknown) => {
          const kind = err instanceof BridgeError ? err.kind : 'failed'
          const text = err instanceof Error ? err.message : String(err)
          this.send({ re: id, ok: false, error: { kind, text } })
        },
      )
      return
    }
    this.close()
  }

  close(): void {
    if (this.closed) return
    this.closed = true
    for (const p of this.pending.values()) {
      clearTimeout(p.timer)
      p.reject(new BridgeError('closed', 'the program has gone'))
    }
    this.pending.clear()
    this.onClose()
  }
}
