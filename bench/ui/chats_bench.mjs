// The Chats screen against the built program on a generated archive, in
// Debian's chromium: the largest chat drawn after navigation, reading 100 older
// pages back (frame times, long tasks, rows mounted, heap growth), and the chat
// list drawn after its answer. Figures only; nothing here is a test.
//
// Usage: node bench/ui/chats_bench.mjs HOME [pellistan]
//   HOME holds Pellistan/ with an archive (bench/gen_archive HOME/Pellistan 1000000).
import path from 'node:path'
import { launchChromium, pct, root, startProgram } from './program.mjs'

const home = process.argv[2]
const program = process.argv[3] ?? path.join(root, 'build/release/cmd/pellistan/pellistan')
if (!home) {
  console.error('usage: node bench/ui/chats_bench.mjs HOME [pellistan]')
  process.exit(2)
}

const fmt = (xs) => `median ${pct(xs, 50).toFixed(1)} ms, p95 ${pct(xs, 95).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (n=${xs.length})`

const { base, key, stop } = await startProgram(home, program)
const api = async (address) => (await fetch(base + address, { headers: { Cookie: `pellistan_key=${key}` } })).json()

const browser = await launchChromium(['--enable-precise-memory-info', '--js-flags=--expose-gc'])
try {
  const chats = await api('/api/chats')
  const largest = chats.filter((c) => c.keep === 'full').sort((a, b) => b.count - a.count)[0]
  console.log(`${chats.length} chats; the largest tracked: ${largest.count} messages`)
  const address = base + '/chats/' + encodeURIComponent(largest.id)

  const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } })
  await ctx.addCookies([{ name: 'pellistan_key', value: key, url: base }])
  const page = await ctx.newPage()

  /**
   * Goes to address inside the app from /settings; returns the time from the
   * navigation to the frame that draws selector, and from the end of the api's
   * answer (resource timing) to that frame, both measured in the page.
   */
  async function drawn(address, api, selector) {
    await page.goto(base + '/settings')
    await page.waitForSelector('nav[aria-label="Pellistan"]')
    return page.evaluate(
      ({ address, api, selector }) =>
        new Promise((resolve) => {
          performance.clearResourceTimings()
          const t0 = performance.now()
          const done = () => {
            if (!document.querySelector(selector)) return false
            requestAnimationFrame(() => {
              const now = performance.now()
              const answer = performance.getEntriesByType('resource').filter((e) => new URL(e.name).pathname === api)
              resolve({ total: now - t0, afterAnswer: answer.length ? now - answer[answer.length - 1].responseEnd : NaN })
            })
            return true
          }
          const watch = new MutationObserver(() => {
            if (done()) watch.disconnect()
          })
          watch.observe(document.body, { subtree: true, childList: true })
          history.pushState(null, '', address)
          dispatchEvent(new PopStateEvent('popstate'))
        }),
      { address, api, selector },
    )
  }

  // The chat drawn after navigation (warm: the first visits fill the program's caches).
  const chatTimes = []
  for (let i = 0; i < 8; i++) {
    const t = await drawn(new URL(address).pathname, '/api/chat/messages', '.transcript .msg')
    if (i > 1) chatTimes.push(t)
  }
  console.log(`largest chat drawn after navigation: ${fmt(chatTimes.map((t) => t.total))}`)
  console.log(`  of which after the messages' answer: ${fmt(chatTimes.map((t) => t.afterAnswer))}`)

  // The chat list drawn after its answer.
  const listTimes = []
  for (let i = 0; i < 8; i++) {
    const t = await drawn('/chats', '/api/chats', '.chat-row')
    if (i > 1) listTimes.push(t.afterAnswer)
  }
  console.log(`chat list drawn after its answer (${chats.length} chats): ${fmt(listTimes)}`)

  // Reading back 100 older pages.
  await page.goto(address)
  await page.waitForSelector('.transcript .msg')
  const result = await page.evaluate(async () => {
    const el = document.querySelector('.transcript')
    performance.setResourceTimingBufferSize(100000)
    globalThis.gc?.()
    const heap0 = performance.memory?.usedJSHeapSize ?? 0
    const frames = []
    const longTasks = []
    new PerformanceObserver((l) => l.getEntries().forEach((e) => longTasks.push(e.duration))).observe({ type: 'longtask' })
    let maxRows = 0
    let last = performance.now()
    let running = true
    const tick = (t) => {
      frames.push(t - last)
      last = t
      maxRows = Math.max(maxRows, el.querySelectorAll('.msg').length)
      if (running) requestAnimationFrame(tick)
    }
    requestAnimationFrame(tick)
    const pages = () => performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/chat/messages') && e.name.includes('before=')).length
    const start = pages()
    // Scroll up as a reader would, until 100 pages came in or the chat's start is reached.
    while (pages() - start < 100) {
      el.scrollTop = Math.max(0, el.scrollTop - 600)
      await new Promise((r) => requestAnimationFrame(r))
      if (el.scrollTop === 0) {
        if (!document.querySelector('.transcript-edge.top')) break
        await new Promise((r) => setTimeout(r, 5))
      }
    }
    await new Promise((r) => setTimeout(r, 300))
    running = false
    globalThis.gc?.()
    const heap1 = performance.memory?.usedJSHeapSize ?? 0
    return { frames: frames.slice(1), longTasks, maxRows, heapMB: (heap1 - heap0) / 1e6, loaded: pages() - start }
  })
  console.log(`reading back ${result.loaded} older pages: frames ${fmt(result.frames)}`)
  console.log(`  long tasks: ${result.longTasks.length}${result.longTasks.length ? ', longest ' + Math.max(...result.longTasks).toFixed(0) + ' ms' : ''}`)
  console.log(`  rows mounted at most: ${result.maxRows}; heap growth ${result.heapMB.toFixed(1)} MB`)
} finally {
  await browser.close()
  stop()
}
