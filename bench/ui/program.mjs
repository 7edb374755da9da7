// What the interface benchmarks share: the program on a HOME of its own, Debian's
// chromium, and the figure formats.
import { spawn, execFileSync } from 'node:child_process'
import { createRequire } from 'node:module'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'

export const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..')
const require = createRequire(path.join(root, 'ui/package.json'))
const { chromium } = require('playwright-core')

export const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))]
}
export const fmt = (xs) => `median ${pct(xs, 50).toFixed(1)} ms, p95 ${pct(xs, 95).toFixed(1)} ms (n=${xs.length})`

const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const p = s.address().port
      s.close(() => resolve(p))
    })
  })

/** Serves HOME's archive without the link; resolves once the status answers. */
export async function startProgram(home, program) {
  const data = path.join(home, 'Pellistan')
  const port = await freePort()
  fs.writeFileSync(path.join(data, 'pellistan.json'), JSON.stringify({ port }))
  fs.rmSync(path.join(data, 'instance.key'), { force: true })
  const proc = spawn(program, ['--background', '--no-listener'], { env: { PATH: process.env.PATH, HOME: home, TZ: 'Asia/Dhaka' }, stdio: 'ignore' })
  const base = `http://127.0.0.1:${port}`
  let key = ''
  for (;;) {
    try {
      key = fs.readFileSync(path.join(data, 'instance.key'), 'utf8').trim()
      const r = await fetch(base + '/api/status', { headers: { Cookie: `pellistan_key=${key}` } })
      if (r.ok) break
    } catch {}
    await new Promise((r) => setTimeout(r, 100))
  }
  return { base, key, stop: () => proc.kill('SIGTERM') }
}

export async function launchChromium(extraArgs = []) {
  const exe = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim()
  return chromium.launch({
    executablePath: exe,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
  })
}
