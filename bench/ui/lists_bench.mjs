// The long lists of the browsing screens against the built program on a
// generated archive, in Debian's chromium: search results, the whole people
// list and the units' first page, each drawn after its answer, and the server's
// share of the units' first page. Figures only; nothing here is a test.
//
// Usage: node bench/ui/lists_bench.mjs HOME [pellistan]
//   HOME holds Pellistan/ with an archive (bench/gen_archive HOME/Pellistan 1000000).
import path from 'node:path'
import { launchChromium, pct, root, startProgram } from './program.mjs'

const home = process.argv[2]
const program = process.argv[3] ?? path.join(root, 'build/release/cmd/pellistan/pellistan')
if (!home) {
  console.error('usage: node bench/ui/lists_bench.mjs HOME [pellistan]')
  process.exit(2)
}

const fmt = (xs) => `median ${pct(xs, 50).toFixed(1)} ms, p95 ${pct(xs, 95).toFixed(1)} ms (n=${xs.length})`

const { base, key, stop } = await startProgram(home, program)
const browser = await launchChromium()
try {
  const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } })
  await ctx.addCookies([{ name: 'pellistan_key', value: key, url: base }])
  const page = await ctx.newPage()

  /**
   * Goes to address inside the app; the time from its answer (the end of the api
   * response, from the browser's resource timing) to the frame that draws the
   * first selector, measured in the page so that no round trip to the browser
   * counts.
   */
  async function drawnAfterAnswer(address, api, selector, rounds = 8) {
    const out = []
    for (let i = 0; i < rounds; i++) {
      await page.goto(base + '/help')
      await page.waitForSelector('nav[aria-label="Pellistan"]')
      const ms = await page.evaluate(
        ({ address, api, selector }) =>
          new Promise((resolve) => {
            performance.clearResourceTimings()
            const done = () => {
              if (!document.querySelector(selector)) return false
              requestAnimationFrame(() => {
                const answer = performance.getEntriesByType('resource').filter((e) => new URL(e.name).pathname === api)
                resolve(answer.length ? performance.now() - answer[answer.length - 1].responseEnd : NaN)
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
      if (i > 1) out.push(ms)
    }
    return out
  }

  console.log(`search, results drawn after the answer: ${fmt(await drawnAfterAnswer('/search?q=the', '/api/search', '.result-row'))}`)
  // A facet toggle: the old results fade (busy) before the next frame is drawn.
  const fades = []
  for (let i = 0; i < 8; i++) {
    await page.goto(base + '/search?q=the')
    await page.waitForSelector('.result-row')
    await page.waitForSelector('.search-results[aria-busy="false"]')
    fades.push(
      await page.evaluate(
        (n) =>
          new Promise((resolve) => {
            const results = document.querySelector('.search-results')
            const facets = document.querySelectorAll('.facet')
            const t0 = performance.now()
            let busyAt = 0
            new MutationObserver(() => {
              if (!busyAt && results.getAttribute('aria-busy') === 'true') busyAt = performance.now()
            }).observe(results, { attributes: true })
            requestAnimationFrame(() => resolve({ faded: busyAt > 0, ms: (busyAt || performance.now()) - t0 }))
            facets[n % facets.length].click()
          }),
        i,
      ),
    )
  }
  const inFrame = fades.filter((f) => f.faded).length
  console.log(`search, facet toggle: old results faded before the next frame in ${inFrame} of ${fades.length}; ${fmt(fades.map((f) => f.ms))} from the click`)
  console.log(`people, the whole list drawn after its answer: ${fmt(await drawnAfterAnswer('/people', '/api/people', '.people-row'))}`)
  console.log(`units, the first page drawn after its answer: ${fmt(await drawnAfterAnswer('/units', '/api/units', '.unit-row'))}`)

  // The server's share of the units' first page: the request alone, warm.
  const server = []
  for (let i = 0; i < 12; i++) {
    const t0 = performance.now()
    await (await fetch(base + '/api/units?limit=100', { headers: { Cookie: `pellistan_key=${key}` } })).json()
    if (i > 1) server.push(performance.now() - t0)
  }
  console.log(`units' first page answered by the server: ${fmt(server)}`)
} finally {
  await browser.close()
  stop()
}
