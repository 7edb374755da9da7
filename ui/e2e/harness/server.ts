// One copy of the program on its own HOME, data folder and port.
import { spawn, execFileSync, type ChildProcess } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import { paths } from './paths'

export interface ProgramOptions {
  /** Chat exports brought in through `pellistan import-export` before the start. */
  exports?: string[]
  /** simulator.jsonl lines for the live link; by default the phone pairs at once. */
  simulator?: object[]
  /** Extra arguments of the serving command, e.g. --no-listener. */
  args?: string[]
  /** Extra environment of the program, e.g. FLATPAK_ID for a packaged copy. */
  env?: Record<string, string>
  /** iPhone backups on this computer (where Pellistan looks for them), brought in before the start when asked. */
  backups?: TestBackup[]
  /** Run the program file from inside this copy's temporary folder, as one started straight out of a downloaded archive is. */
  fromTemp?: boolean
  /**
   * A stand-in browser on the program's PATH that only notes what it was asked
   * to open (see `openedByProgram`); with no display the program's own window
   * opens as that browser's app window.
   */
  browser?: boolean
}

export interface TestBackup {
  /** The folder's name, the device's id. */
  id: string
  device: string
  /** Encrypted with this password (with the phone's slow key rounds) when given. */
  password?: string
  /** Brought in through `pellistan import-backup` before the program starts. */
  bringIn?: boolean
}

export const pairedAtOnce = [{ pairing: { pair_after_ms: 200, push_name: 'Owner' } }]
export const neverPaired = [{ pairing: { pair_after_ms: 0 } }]

function listens(port: number, host: string): Promise<net.Server | null> {
  return new Promise((resolve) => {
    const s = net.createServer()
    s.once('error', () => resolve(null))
    s.listen({ port, host, exclusive: true }, () => resolve(s))
  })
}

function portsBelowTheSystemRange(): [number, number] {
  const first = 10000
  let end = 20000
  try {
    const low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0])
    if (low > 0 && low < end) end = low
  } catch {
    // no such file: the usual range starts well above
  }
  if (end <= first) throw new Error(`no ports below the system's own range (from ${end})`)
  return [first, end]
}

// A port for one program, kept from every other test on this computer while
// this worker lives. It lies below the range the system hands out for port 0
// and for outgoing connections, so nothing takes it but a program told to, and
// it is held by a listening socket on 127.0.0.2 (the program listens on
// 127.0.0.1 only), so two workers, or a worker and a C++ test reserving the
// same way, never get the same one.
async function reservePort(): Promise<number> {
  const [first, end] = portsBelowTheSystemRange()
  for (let attempt = 0; attempt < 1000; attempt++) {
    const port = first + Math.floor(Math.random() * (end - first))
    const hold = await listens(port, '127.0.0.2')
    if (!hold) continue
    const probe = await listens(port, '127.0.0.1')
    if (probe) {
      await new Promise((r) => probe.close(r))
      hold.unref()
      return port
    }
    await new Promise((r) => hold.close(r))
  }
  throw new Error('no free ports')
}

let serial = 0

export class Program {
  readonly home: string
  readonly dataDir: string
  port = 0
  key = ''
  private proc: ChildProcess | null = null
  private log = ''

  private constructor(home: string) {
    this.home = home
    this.dataDir = path.join(home, 'Pellistan')
  }

  /** Where Pellistan looks for iPhone backups on this HOME. */
  get backupRoot(): string {
    return path.join(this.home, '.local', 'share', 'MobileSync', 'Backup')
  }

  get base(): string {
    return `http://127.0.0.1:${this.port}`
  }

  private extraEnv: Record<string, string> = {}
  /** The program file this copy runs. */
  private bin = paths.program

  // A temporary folder of its own: the program refuses to start at login from
  // below the temporary folder, and a checkout may well lie under /tmp.
  private env(): NodeJS.ProcessEnv {
    return { PATH: process.env.PATH, HOME: this.home, TMPDIR: path.join(this.home, 'tmp'), TZ: 'Asia/Dhaka', LANG: 'C.UTF-8', ...this.extraEnv }
  }

  /** A new HOME with its data folder, seeded through the program's own commands. */
  static async make(label: string, opts: ProgramOptions = {}): Promise<Program> {
    const home = path.join(paths.homes, `${label}-${process.pid}-${++serial}`)
    fs.mkdirSync(path.join(home, 'Pellistan'), { recursive: true, mode: 0o700 })
    fs.mkdirSync(path.join(home, 'tmp'), { mode: 0o700 })
    const p = new Program(home)
    p.extraEnv = opts.env ?? {}
    if (opts.fromTemp) {
      // The same program, found under the temporary folder: a link where the
      // drive allows one, else a copy.
      p.bin = path.join(home, 'tmp', 'pellistan')
      try {
        fs.linkSync(paths.program, p.bin)
      } catch {
        fs.copyFileSync(paths.program, p.bin)
        fs.chmodSync(p.bin, 0o755)
      }
    }
    if (opts.browser) {
      const bin = path.join(home, 'bin')
      fs.mkdirSync(bin)
      // Written whole, then moved, so a reader never sees half of it.
      const note = path.join(home, 'browser-args.txt')
      fs.writeFileSync(path.join(bin, 'microsoft-edge-stable'), `#!/bin/sh\nprintf '%s\\n' "$@" > "${note}.part" && mv "${note}.part" "${note}"\n`, { mode: 0o755 })
      p.extraEnv = { ...p.extraEnv, PATH: `${bin}:${process.env.PATH}` }
    }
    p.port = await reservePort()
    fs.writeFileSync(path.join(p.dataDir, 'pellistan.json'), JSON.stringify({ port: p.port }))
    fs.writeFileSync(path.join(p.dataDir, 'simulator.jsonl'), (opts.simulator ?? pairedAtOnce).map((l) => JSON.stringify(l)).join('\n') + '\n')
    for (const e of opts.exports ?? []) {
      execFileSync(p.bin, ['import-export', e, '--tz', 'Asia/Dhaka', '--dates', 'dmy'], { env: p.env(), stdio: 'pipe' })
    }
    for (const b of opts.backups ?? []) {
      const dir = path.join(p.backupRoot, b.id)
      execFileSync(paths.backupTool, [dir, b.password ?? '', b.device], { stdio: 'pipe' })
      if (b.bringIn) {
        execFileSync(p.bin, ['import-backup', dir, ...(b.password ? ['--password', b.password] : [])], { env: p.env(), stdio: 'pipe' })
      }
    }
    await p.start(opts.args ?? [])
    return p
  }

  /**
   * Starts serving and waits until the status answers. The key of the run
   * before is removed first, unless kept (as a restart on this computer keeps
   * it): then the start is seen by the new key in its place.
   */
  async start(args: string[] = this.lastArgs, { keepKey = false } = {}): Promise<void> {
    this.lastArgs = args
    const keyFile = path.join(this.dataDir, 'instance.key')
    const before = keepKey && fs.existsSync(keyFile) ? fs.readFileSync(keyFile, 'utf8').trim() : ''
    if (!keepKey) fs.rmSync(keyFile, { force: true })
    this.log = ''
    const proc = spawn(this.bin, ['--background', ...args], { env: this.env(), stdio: ['ignore', 'pipe', 'pipe'] })
    proc.stdout?.on('data', (d: Buffer) => (this.log += d.toString()))
    proc.stderr?.on('data', (d: Buffer) => (this.log += d.toString()))
    this.proc = proc
    const exited = new Promise<never>((_, reject) =>
      proc.once('exit', (code) => reject(new Error(`the program stopped (${code}) before it served:\n${this.log}`))),
    )
    const ready = (async () => {
      for (;;) {
        const key = fs.existsSync(keyFile) ? fs.readFileSync(keyFile, 'utf8').trim() : ''
        if (key !== '' && key !== before) {
          this.key = key
          try {
            const r = await fetch(this.base + '/api/status', { headers: { Cookie: `pellistan_key=${this.key}` } })
            if (r.ok) return
          } catch {
            // not listening yet
          }
        }
        await new Promise((r) => setTimeout(r, 50))
      }
    })()
    await Promise.race([ready, exited])
  }
  private lastArgs: string[] = []

  /** Stops the copy by its pid and waits for it to end. */
  async stop(): Promise<void> {
    const proc = this.proc
    this.proc = null
    if (!proc || proc.exitCode !== null) return
    const ended = new Promise<void>((resolve) => proc.once('exit', () => resolve()))
    proc.kill('SIGTERM')
    await ended
  }

  /** Stops the copy and starts it again, as a person would, keeping the data folder's key file meanwhile. */
  async restart(): Promise<void> {
    await this.stop()
    await this.start(this.lastArgs, { keepKey: true })
  }

  /** What `pellistan open` prints for a browser: a one-time address of the running copy's pages. */
  openAddress(): string {
    const out = execFileSync(this.bin, ['open'], { env: this.env(), encoding: 'utf8' })
    const address = out.match(/http:\/\/127\.0\.0\.1:\d+\/open\?k=\w+/)?.[0]
    if (!address) throw new Error(`pellistan open printed no address:\n${out}`)
    return address
  }

  /**
   * Asks the running copy to show its window, as a second start does, and
   * returns the address the stand-in browser was handed for it (made with
   * `browser`): the program gives a browser the address through a page of its
   * own, read here for the address it sends the browser on to.
   */
  async openedByProgram(): Promise<string> {
    const note = path.join(this.home, 'browser-args.txt')
    fs.rmSync(note, { force: true })
    const watcher = fs.watch(this.home)
    try {
      const r = await fetch(this.base + '/.well-known/pellistan/show', { method: 'POST', headers: { 'X-Pellistan-Key': this.key } })
      if (r.status !== 202) throw new Error(`show: ${r.status}`)
      while (!fs.existsSync(note)) await new Promise((resolve) => watcher.once('change', resolve))
    } finally {
      watcher.close()
    }
    const app = fs.readFileSync(note, 'utf8').split('\n').find((a) => a.startsWith('--app='))
    if (!app) throw new Error('the browser was given no page')
    const page = fs.readFileSync(decodeURIComponent(new URL(app.slice('--app='.length)).pathname), 'utf8')
    const to = page.match(/url=(http:[^"]+)"/)?.[1]
    if (!to) throw new Error(`no address in the page handed over:\n${page}`)
    return to.replaceAll('&amp;', '&')
  }

  /** The id of the chat of that name. */
  async chatId(name: string): Promise<string> {
    const chats = await this.api<{ id: string; name: string }[]>('/api/chats')
    const c = chats.find((x) => x.name === name)
    if (!c) throw new Error(`no chat ${name}`)
    return c.id
  }

  /** Gives chats their purpose, each kept in full unless told to keep only its latest messages. */
  async markChats(marks: { name: string; role: string; keep?: 'full' | 'latest' }[]): Promise<void> {
    for (const m of marks) {
      const id = await this.chatId(m.name)
      await this.api('/api/chat/keep', { id, mode: m.keep ?? 'full' })
      await this.api('/api/chat/role', { id, role: m.role })
    }
  }

  /** A JSON request with the access cookie, as the pages make it. */
  async api<T>(address: string, body?: unknown): Promise<T> {
    const r = await fetch(this.base + address, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { Cookie: `pellistan_key=${this.key}`, 'Content-Type': 'application/json', Origin: this.base },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    if (!r.ok) throw new Error(`${address}: ${r.status} ${await r.text()}`)
    return (await r.json()) as T
  }
}
