// The browser interface against the built program on a generated archive, in
// Debian's chromium: the shell's first contentful paint, the script and
// stylesheet sizes gzipped, and search-as-you-type (requests per pause, answer
// to painted list). Figures only; nothing here is a test.
//
// Usage: node bench/ui/ui_bench.mjs HOME [pellistan]
//   HOME holds Pellistan/ with an archive (bench/gen_archive HOME/Pellistan 1000000).
import { spawn, execFileSync } from 'node:child_process'
import { createRequire } from 'node:module'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import zlib from 'node:zlib'

const here = path.dirname(new URL(import.meta.url).pathname)
const root = path.resolve(here, '../..')
const require = createRequire(path.join(root, 'ui/package.json'))
const { chromium } = require('playwright-core')

const home = process.argv[2]
const program = process.argv[3] ?? path.join(root, 'build/release/cmd/pellistan/pellistan')
if (!home) {
  console.error('usage: node bench/ui/ui_bench.mjs HOME [pellistan]')
  process.exit(2)
}

const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const p = s.address().port
      s.close(() => resolve(p))
    })
  })

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))]
}
const fmt = (xs) => `median ${pct(xs, 50).toFixed(1)} ms, p95 ${pct(xs, 95).toFixed(1)} ms (n=${xs.length})`

// Sizes of what the index page loads.
const assets = path.join(root, 'ui/dist/assets')
for (const f of fs.readdirSync(assets).filter((f) => /\.(js|css)$/.test(f))) {
  const raw = fs.readFileSync(path.join(assets, f))
  console.log(`${f}: ${(raw.length / 1024).toFixed(1)} kB, gzipped ${(zlib.gzipSync(raw, { level: 9 }).length / 1024).toFixed(1)} kB`)
}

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

const exe = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim()
const browser = await chromium.launch({
  executablePath: exe,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
})
try {
  // First load of the shell, each in a fresh profile (nothing cached).
  const fcp = []
  for (let i = 0; i < 12; i++) {
    const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } })
    await ctx.addCookies([{ name: 'pellistan_key', value: key, url: base }])
    const page = await ctx.newPage()
    await page.goto(base + '/settings')
    await page.waitForSelector('nav[aria-label="Pellistan"]')
    const t = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const e = performance.getEntriesByName('first-contentful-paint')[0]
          if (e) return resolve(e.startTime)
          new PerformanceObserver((l) => resolve(l.getEntries()[0].startTime)).observe({ type: 'paint', buffered: true })
        }),
    )
    if (i > 1) fcp.push(t) // the first loads warm the program's own caches
    await ctx.close()
  }
  console.log(`first contentful paint of the shell: ${fmt(fcp)}`)

  // Search as you type: one request per pause; answer to painted list.
  const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } })
  await ctx.addCookies([{ name: 'pellistan_key', value: key, url: base }])
  const page = await ctx.newPage()
  await page.goto(base + '/settings')
  await page.waitForSelector('#global-search')
  let requests = 0
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/suggest') requests++
  })
  const words = ['fridge', 'compressor', 'service', 'cooling', 'warranty', 'motor', 'board', 'dhaka', 'mirpur', 'gas', 'noise', 'door', 'light', 'power', 'panel', 'model', 'unit', 'check', 'repair', 'report']
  const paint = []
  for (const w of words) {
    await page.fill('#global-search', '')
    const before = requests
    await page.click('#global-search')
    await page.keyboard.type(w, { delay: 40 })
    const ms = await page.evaluate(
      (w) =>
        new Promise((resolve) => {
          // The list is drawn from the answer: the first change after it that shows
          // the match count, then the frame that paints it.
          const done = () => {
            const first = document.querySelector('[role="option"]')?.textContent ?? ''
            const entries = performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/suggest') && decodeURIComponent(e.name).includes('q=' + w))
            if (!entries.length || !first.includes('match')) return false
            const end = entries[entries.length - 1].responseEnd
            requestAnimationFrame(() => resolve(performance.now() - end))
            return true
          }
          if (done()) return
          const mo = new MutationObserver(() => {
            if (done()) mo.disconnect()
          })
          mo.observe(document.body, { subtree: true, childList: true, characterData: true })
        }),
      w,
    )
    paint.push(ms)
    console.log(`  "${w}": ${requests - before} suggest request(s), painted ${ms.toFixed(1)} ms after the answer`)
  }
  console.log(`suggest answer to painted list: ${fmt(paint)}`)
} finally {
  await browser.close()
  proc.kill('SIGTERM')
}
