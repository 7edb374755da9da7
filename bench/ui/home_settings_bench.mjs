// Home and Settings against the built program on a generated archive, in
// Debian's chromium: navigation to Home's headline drawn, cold (the first
// load after the program starts, its memos empty) and warm; navigation to
// every section of Settings drawn, its requests in parallel. Figures only;
// nothing here is a test.
//
// Usage: node bench/ui/home_settings_bench.mjs HOME [pellistan]
//   HOME holds Pellistan/ with an archive (bench/gen_archive HOME/Pellistan 1000000).
import { spawn, execFileSync } from 'node:child_process'
import { createRequire } from 'node:module'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'

const here = path.dirname(new URL(import.meta.url).pathname)
const root = path.resolve(here, '../..')
const require = createRequire(path.join(root, 'ui/package.json'))
const { chromium } = require('playwright-core')

const home = process.argv[2]
const program = process.argv[3] ?? path.join(root, 'build/release/cmd/pellistan/pellistan')
if (!home) {
  console.error('usage: node bench/ui/home_settings_bench.mjs HOME [pellistan]')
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
const fmt = (xs) => `median ${pct(xs, 50).toFixed(0)} ms, p95 ${pct(xs, 95).toFixed(0)} ms (n=${xs.length})`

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
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
})

// Milliseconds from the start of navigation until the page shows what `drawn` waits for.
async function timeTo(address, drawn) {
  const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } })
  await ctx.addCookies([{ name: 'pellistan_key', value: key, url: base }])
  const page = await ctx.newPage()
  await page.goto(base + address, { waitUntil: 'commit' })
  await page.waitForFunction(drawn, null, { timeout: 120_000, polling: 'raf' })
  const ms = await page.evaluate(() => performance.now())
  await ctx.close()
  return ms
}

const headline = () => /^(Everything since|Your archive is ready)/.test(document.querySelector('#page h1')?.textContent ?? '')
const everySection = () => {
  const sections = document.querySelectorAll('.settings-section')
  return sections.length === 7 && document.querySelectorAll('#page [aria-busy="true"]').length === 0
}

try {
  console.log(`Home headline, cold: ${(await timeTo('/', headline)).toFixed(0)} ms`)
  const home = []
  for (let i = 0; i < 12; i++) home.push(await timeTo('/', headline))
  console.log(`Home headline, warm: ${fmt(home)}`)
  const settings = []
  await timeTo('/settings', everySection)
  for (let i = 0; i < 12; i++) settings.push(await timeTo('/settings', everySection))
  console.log(`Settings, every section drawn, warm: ${fmt(settings)}`)
} finally {
  await browser.close()
  proc.kill('SIGTERM')
}
