// Reading far back in the largest chat, against the built program on a
// generated archive, in Debian's chromium: the transcript is scrolled up as a
// reader would until PAGES older pages came in. For each page, the time from
// the end of its answer to the frame that shows it (the answer read, the rows
// laid out and drawn); the pages compared are the first ones and those far
// back, where the loaded list is large. The same pages are also counted in the
// page's main thread's own CPU time between one answer and the next (from a
// browser trace), which a busy machine stretches far less than the clock.
// Every script task over 50 ms is listed with the page it came after. Figures
// only; nothing here is a test.
//
// Usage: node bench/ui/chat_deep_bench.mjs HOME [pellistan] [PAGES] [RUNS]
//   HOME holds Pellistan/ with an archive (bench/gen_archive HOME/Pellistan 1000000).
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { launchChromium, pct, root, startProgram } from './program.mjs'

const home = process.argv[2]
const program = process.argv[3] ?? path.join(root, 'build/release/cmd/pellistan/pellistan')
const want = Number(process.argv[4] ?? 420)
const runs = Number(process.argv[5] ?? 1)
if (!home) {
  console.error('usage: node bench/ui/chat_deep_bench.mjs HOME [pellistan] [PAGES] [RUNS]')
  process.exit(2)
}

const fmt = (xs) => (xs.length ? `median ${pct(xs, 50).toFixed(1)} ms, p90 ${pct(xs, 90).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (n=${xs.length})` : 'none')

/**
 * The CPU time the page's main thread spent in tasks from each page's mark to
 * the next one: page n's entry is the time after its rows came in, up to the
 * next page.
 */
function cpuPerPage(trace) {
  const events = trace.traceEvents ?? trace
  const marks = events.filter((e) => e.cat?.includes('blink.user_timing') && /^older page \d+$/.test(e.name) && (e.ph === 'R' || e.ph === 'I' || e.ph === 'n' || e.ph === 'b'))
  if (marks.length === 0) return []
  const { pid, tid } = marks[0]
  const main = events.find((e) => e.ph === 'M' && e.name === 'thread_name' && e.pid === pid && e.args?.name === 'CrRendererMain')
  const thread = main ? main.tid : tid
  const at = marks.map((e) => ({ n: Number(e.name.split(' ').pop()), ts: e.ts })).sort((a, b) => a.ts - b.ts)
  // Only the outermost tasks: one run inside another is already in its time.
  const tasks = []
  let until = -Infinity
  for (const e of events.filter((e) => e.ph === 'X' && e.pid === pid && e.tid === thread && e.name === 'ThreadControllerImpl::RunTask' && e.tdur !== undefined).sort((a, b) => a.ts - b.ts)) {
    if (e.ts < until) continue
    tasks.push(e)
    until = e.ts + e.dur
  }
  const out = []
  let k = 0
  // A task counts for the page whose mark it ended after: the task that draws a page holds its mark.
  for (const t of tasks.sort((a, b) => a.ts + a.dur - (b.ts + b.dur))) {
    const end = t.ts + t.dur
    while (k + 1 < at.length && at[k + 1].ts <= end) k++
    if (end < at[0].ts || k + 1 >= at.length) continue
    const n = at[k].n
    out[n - 1] = (out[n - 1] ?? 0) + t.tdur / 1000
  }
  return out
}

const { base, key, stop } = await startProgram(home, program)
const api = async (address) => (await fetch(base + address, { headers: { Cookie: `pellistan_key=${key}` } })).json()

const browser = await launchChromium()
try {
  const chats = await api('/api/chats')
  const largest = chats.filter((c) => c.keep === 'full').sort((a, b) => b.count - a.count)[0]
  console.log(`the largest tracked chat: ${largest.count} messages; reading back ${want} pages, ${runs} run(s)`)
  const address = base + '/chats/' + encodeURIComponent(largest.id)

  for (let run = 1; run <= runs; run++) {
    const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } })
    await ctx.addCookies([{ name: 'pellistan_key', value: key, url: base }])
    const page = await ctx.newPage()
    await page.goto(address)
    await page.waitForSelector('.transcript .msg')
    const trace = path.join(os.tmpdir(), `chat-deep-${process.pid}.json`)
    await browser.startTracing(page, { path: trace, categories: ['toplevel', 'blink.user_timing'] })
    const r = await page.evaluate(async (want) => {
      const el = document.querySelector('.transcript')
      performance.setResourceTimingBufferSize(100000)
      // The older pages' answers so far, read on from where the last look stopped.
      const ends = []
      let read = performance.getEntriesByType('resource').length
      const pages = () => {
        const all = performance.getEntriesByType('resource')
        for (; read < all.length; read++) if (all[read].name.includes('/api/chat/messages') && all[read].name.includes('before=')) ends.push(all[read].responseEnd)
        return ends.length
      }
      const longTasks = []
      new PerformanceObserver((l) => l.getEntries().forEach((e) => longTasks.push({ at: e.startTime, ms: e.duration }))).observe({ type: 'longtask' })
      // A page is shown once the list of rows changed after its answer: the
      // next frame after that change is the one that draws it.
      const costs = []
      let seen = 0
      const watch = new MutationObserver(() => {
        const n = pages()
        if (n <= seen) return
        seen = n
        const end = ends[n - 1]
        performance.mark('older page ' + n)
        requestAnimationFrame(() => (costs[n - 1] = performance.now() - end))
      })
      watch.observe(el, { subtree: true, childList: true, attributes: true, attributeFilter: ['style'] })
      while (pages() < want) {
        el.scrollTop = Math.max(0, el.scrollTop - 600)
        await new Promise((r) => requestAnimationFrame(r))
        if (el.scrollTop === 0) {
          if (!document.querySelector('.transcript-edge.top')) break
          await new Promise((r) => setTimeout(r, 5))
        }
      }
      await new Promise((r) => setTimeout(r, 500))
      watch.disconnect()
      // The page a task came after: the last answer that ended before the task did.
      for (const t of longTasks) t.page = ends.filter((x) => x <= t.at + t.ms).length
      return { costs, longTasks, loaded: pages(), rows: el.querySelectorAll('.msg').length }
    }, want)
    await browser.stopTracing()
    const cpu = cpuPerPage(JSON.parse(fs.readFileSync(trace, 'utf8')))
    fs.rmSync(trace, { force: true })
    await ctx.close()
    const band = (a, b) => r.costs.slice(a - 1, b).filter((x) => x !== undefined)
    const cpuBand = (a, b) => cpu.slice(a - 1, b).filter((x) => x !== undefined)
    const early = band(1, 20)
    const far = band(250, 270)
    const last = band(Math.max(1, r.loaded - 20), r.loaded)
    console.log(`run ${run}: ${r.loaded} pages`)
    console.log(`  pages 1–20, answer to drawn: ${fmt(early)}`)
    console.log(`  pages 250–270: ${fmt(far)}; ratio of medians ${(pct(far, 50) / pct(early, 50)).toFixed(2)}`)
    console.log(`  the last 20 pages: ${fmt(last)}`)
    const [c1, c2] = [cpuBand(1, 20), cpuBand(250, 270)]
    console.log(`  main thread CPU per page, pages 1–20: ${fmt(c1)}; pages 250–270: ${fmt(c2)}; ratio of medians ${(pct(c2, 50) / pct(c1, 50)).toFixed(2)}`)
    const over = r.longTasks.filter((t) => t.ms > 50)
    const longest = [...over].sort((a, b) => b.ms - a.ms).slice(0, 8)
    const inBand = (a, b) => over.filter((t) => t.page >= a && t.page <= b).length
    console.log(`  tasks over 50 ms: ${over.length} (after pages 1–20: ${inBand(1, 20)}, 250–270: ${inBand(250, 270)})${longest.length ? '; the longest ' + longest.map((t) => `${t.ms.toFixed(0)} ms after page ${t.page}`).join(', ') : ''}`)
  }
} finally {
  await browser.close()
  stop()
}
