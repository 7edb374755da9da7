// The Photos & files wall against the built program on a generated archive, in
// Debian's chromium: scrolled through ten pages as a reader would, with frame
// times, the most picture requests in flight at once and the tiles mounted.
// Figures only; nothing here is a test.
//
// Usage: node bench/ui/photos_bench.mjs HOME [pellistan]
//   HOME holds Pellistan/ with an archive (bench/gen_archive HOME/Pellistan 1000000).
import path from 'node:path'
import { launchChromium, pct, root, startProgram } from './program.mjs'

const home = process.argv[2]
const program = process.argv[3] ?? path.join(root, 'build/release/cmd/pellistan/pellistan')
if (!home) {
  console.error('usage: node bench/ui/photos_bench.mjs HOME [pellistan]')
  process.exit(2)
}

const fmt = (xs) => `median ${pct(xs, 50).toFixed(1)} ms, p95 ${pct(xs, 95).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (n=${xs.length})`

const { base, key, stop } = await startProgram(home, program)
const browser = await launchChromium()
try {
  const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } })
  await ctx.addCookies([{ name: 'pellistan_key', value: key, url: base }])
  const page = await ctx.newPage()
  // Picture requests in flight, as the browser's network reports them.
  let open = 0
  let most = 0
  const isPicture = (url) => /^\/(thumb|media)\//.test(new URL(url).pathname)
  page.on('request', (r) => {
    if (isPicture(r.url())) most = Math.max(most, ++open)
  })
  const done = (r) => {
    if (isPicture(r.url())) open--
  }
  page.on('requestfinished', done)
  page.on('requestfailed', done)

  await page.goto(base + '/photos')
  await page.waitForSelector('.wall-tile', { timeout: 180_000 })
  const result = await page.evaluate(async () => {
    const el = document.getElementById('page')
    performance.setResourceTimingBufferSize(100000)
    const frames = []
    let last = performance.now()
    let running = true
    let maxTiles = 0
    const tick = (t) => {
      frames.push(t - last)
      last = t
      maxTiles = Math.max(maxTiles, document.querySelectorAll('.wall-tile').length)
      if (running) requestAnimationFrame(tick)
    }
    requestAnimationFrame(tick)
    const pages = () => performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/media') && e.name.includes('before=')).length
    const started = performance.now()
    // Scroll down 600 px a frame until ten more pages came or the wall ends.
    while (pages() < 10 && performance.now() - started < 120_000) {
      const before = el.scrollTop
      el.scrollTop += 600
      await new Promise((r) => requestAnimationFrame(r))
      if (el.scrollTop === before) await new Promise((r) => setTimeout(r, 20))
    }
    await new Promise((r) => setTimeout(r, 500))
    running = false
    return { frames: frames.slice(1), maxTiles, loaded: pages() }
  })
  console.log(`photo wall scrolled through ${result.loaded} further pages: frames ${fmt(result.frames)}`)
  console.log(`  picture requests in flight at most: ${most}; tiles mounted at most: ${result.maxTiles}`)
} finally {
  await browser.close()
  stop()
}
