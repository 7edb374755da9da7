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

// Milliseconds from the start of a page load until the page shows what `drawn`
// waits for. Cold runs take a window of their own (nothing cached); warm runs
// load in the one window kept open, as the app's own window does.
async function newWindow() {
  const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } })
  await ctx.addCookies([{ name: 'pellistan_key', value: key, url: base }])
  return { ctx, page: await ctx.newPage() }
}

async function loadTime(page, address, drawn) {
  await page.goto(base + address, { waitUntil: 'commit' })
  await page.waitForFunction(drawn, null, { timeout: 120_000, polling: 'raf' })
  return page.evaluate(() => performance.now())
}

// Milliseconds from a click on the rail's link until `drawn` holds, within the page.
async function inAppTime(page, from, linkName, drawn) {
  await page.goto(base + from)
  await page.getByRole('navigation', { name: 'Pellistan' }).getByRole('link', { name: linkName, exact: true }).first().waitFor()
  const link = page.getByRole('navigation', { name: 'Pellistan' }).getByRole('link', { name: linkName, exact: true }).first()
  const t0 = await page.evaluate(() => performance.now())
  await link.click()
  await page.waitForFunction(drawn, null, { timeout: 120_000, polling: 'raf' })
  return (await page.evaluate(() => performance.now())) - t0
}

const headline = () => /^(Everything since|Your archive is ready)/.test(document.querySelector('#page h1')?.textContent ?? '')
const everySection = () => {
  const sections = document.querySelectorAll('.settings-section')
  return sections.length === 7 && document.querySelectorAll('#page [aria-busy="true"]').length === 0
}

try {
  const cold = await newWindow()
  console.log(`Home headline, cold (program just started, nothing cached): ${(await loadTime(cold.page, '/', headline)).toFixed(0)} ms`)
  await cold.ctx.close()
  const { page } = await newWindow()
  const home = []
  for (let i = 0; i < 12; i++) home.push(await loadTime(page, '/', headline))
  console.log(`Home headline, page load, warm: ${fmt(home)}`)
  const homeInApp = []
  for (let i = 0; i < 12; i++) homeInApp.push(await inAppTime(page, '/help', 'Home', headline))
  console.log(`Home headline, from Help by the rail, warm: ${fmt(homeInApp)}`)
  const settings = []
  await loadTime(page, '/settings', everySection)
  for (let i = 0; i < 12; i++) settings.push(await loadTime(page, '/settings', everySection))
  console.log(`Settings, every section drawn, page load, warm: ${fmt(settings)}`)
  const settingsInApp = []
  for (let i = 0; i < 12; i++) settingsInApp.push(await inAppTime(page, '/help', 'Settings', everySection))
  console.log(`Settings, every section drawn, from Help by the rail, warm: ${fmt(settingsInApp)}`)
} finally {
  await browser.close()
  stop()
}
