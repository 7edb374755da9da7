// The browser interface against the built program on a generated archive, in
// Debian's chromium: the shell's first contentful paint, the script and
// stylesheet sizes gzipped, and search-as-you-type (requests per pause, answer
// to painted list). Figures only; nothing here is a test.
//
// Usage: node bench/ui/ui_bench.mjs HOME [pellistan]
//   HOME holds Pellistan/ with an archive (bench/gen_archive HOME/Pellistan 1000000).
import fs from 'node:fs'
import path from 'node:path'
import zlib from 'node:zlib'
import { fmt, launchChromium, root, startProgram } from './program.mjs'

const home = process.argv[2]
const program = process.argv[3] ?? path.join(root, 'build/release/cmd/pellistan/pellistan')
if (!home) {
  console.error('usage: node bench/ui/ui_bench.mjs HOME [pellistan]')
  process.exit(2)
}

// Sizes of what the index page loads.
const assets = path.join(root, 'ui/dist/assets')
for (const f of fs.readdirSync(assets).filter((f) => /\.(js|css)$/.test(f))) {
  const raw = fs.readFileSync(path.join(assets, f))
  console.log(`${f}: ${(raw.length / 1024).toFixed(1)} kB, gzipped ${(zlib.gzipSync(raw, { level: 9 }).length / 1024).toFixed(1)} kB`)
}

const { base, key, stop } = await startProgram(home, program)
const browser = await launchChromium()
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
  stop()
}
