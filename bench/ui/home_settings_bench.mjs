// Home and Settings against the built program on a generated archive, in
// Debian's chromium: navigation to Home's headline drawn, cold (the first
// load after the program starts, its memos empty) and warm; navigation to
// every section of Settings drawn, its requests in parallel. Figures only;
// nothing here is a test.
//
// Usage: node bench/ui/home_settings_bench.mjs HOME [pellistan]
//   HOME holds Pellistan/ with an archive (bench/gen_archive HOME/Pellistan 1000000).
import path from 'node:path'
import { fmt, launchChromium, root, startProgram } from './program.mjs'

const home = process.argv[2]
const program = process.argv[3] ?? path.join(root, 'build/release/cmd/pellistan/pellistan')
if (!home) {
  console.error('usage: node bench/ui/home_settings_bench.mjs HOME [pellistan]')
  process.exit(2)
}

const { base, key, stop } = await startProgram(home, program)
const browser = await launchChromium()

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
  stop()
}
