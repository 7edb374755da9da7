import type { Page, Request } from '@playwright/test'
import { expect, openOn, signIn, test } from './harness/fixtures'
import { videoCode } from './harness/seed'
import { Program } from './harness/server'

interface Seen {
  frames: { sha: string; t: number }[]
  done: { sha: string; frames: number; state: string }[]
  asks: number
  /** The page's clock at each ask, read as the ask went out. */
  askedAt: Promise<number>[]
  /** Answers of the scan routes that weren't a success. */
  failed: string[]
}

function watch(page: Page): Seen {
  const seen: Seen = { frames: [], done: [], asks: 0, askedAt: [], failed: [] }
  page.on('response', (r) => {
    const u = new URL(r.url())
    if (u.pathname.startsWith('/api/scan/') && !r.ok()) seen.failed.push(`${u.pathname} ${r.status()}`)
  })
  page.on('request', (r: Request) => {
    const u = new URL(r.url())
    if (u.pathname === '/api/scan/next') {
      seen.asks++
      seen.askedAt.push(page.evaluate(() => Date.now()).catch(() => Number.NaN))
    }
    if (u.pathname === '/api/scan/frame' && r.method() === 'POST') seen.frames.push({ sha: u.searchParams.get('sha') ?? '', t: Number(u.searchParams.get('t')) })
    if (u.pathname === '/api/scan/done' && r.method() === 'POST') seen.done.push(JSON.parse(r.postData() ?? '{}'))
  })
  return seen
}

test.describe('the video barcode scanner', () => {
  test('scans each waiting video once: frame times, first find stops, reports', async ({ context, seed }) => {
    const service = seed.exports[0]!
    const program = await Program.make('scan', { exports: [service] })
    try {
      // The page's clock stands still until the program's photo scan is done,
      // however long that takes, so that the first wait never ends on its own.
      const start = Date.now()
      await context.clock.install({ time: start })
      await context.clock.pauseAt(start + 1_000)
      const page = await context.newPage()
      const seen = watch(page)
      await signIn(context, program)
      await page.goto(program.base + '/')
      await expect(page.getByRole('navigation', { name: 'Pellistan' })).toBeVisible()
      expect(seen.asks).toBe(0)
      // The program's own photo scan first finishes, so the two don't meet.
      await expect.poll(async () => (await program.api<{ photosLeft: number }>('/api/scan/status')).photosLeft, { timeout: 60_000 }).toBe(0)
      expect(seen.asks).toBe(0)
      await page.clock.resume()
      await page.clock.fastForward(15_000)
      await expect.poll(() => seen.done.length, { timeout: 60_000 }).toBe(4)
      expect(seen.failed).toEqual([])
      test.info().annotations.push({ type: "seen", description: JSON.stringify(seen) })
      const framesOf = (sha: string) => seen.frames.filter((f) => f.sha === sha).map((f) => f.t)
      const doneOf = (sha: string) => seen.done.find((d) => d.sha === sha)

      expect(framesOf(seed.sha.clip1s)).toEqual([200, 700])
      expect(doneOf(seed.sha.clip1s)).toEqual({ sha: seed.sha.clip1s, frames: 2, state: 'none' })
      expect(framesOf(seed.sha.clip03s)).toEqual([150])
      expect(doneOf(seed.sha.clip03s)).toEqual({ sha: seed.sha.clip03s, frames: 1, state: 'none' })
      // The code shows from 4 s: frames 0.2 … 4.2 s, and the find stops the stepping.
      expect(framesOf(seed.sha.clip30s)).toEqual([200, 700, 1200, 1700, 2200, 2700, 3200, 3700, 4200])
      expect(doneOf(seed.sha.clip30s)).toEqual({ sha: seed.sha.clip30s, frames: 9, state: 'none' })
      expect(framesOf(seed.sha.broken)).toEqual([])
      expect(doneOf(seed.sha.broken)).toEqual({ sha: seed.sha.broken, frames: 0, state: 'unplayable' })
      // The program keeps the find although the report said "none".
      const unit = await program.api<{ value: string; media: number }>('/api/unit?value=' + videoCode)
      expect(unit.value).toBe(videoCode)
      const status = await program.api<{ files: number }>('/api/scan/status')
      expect(status.files).toBeGreaterThanOrEqual(1)

      // Nothing waiting: one ask every 5 minutes, counted from the fifth ask
      // on the page's clock, which has gone on running since.
      await expect.poll(() => seen.asks, { message: JSON.stringify(seen) }).toBe(5)
      const since = (await page.evaluate(() => Date.now())) - (await seen.askedAt[4]!)
      expect(since).toBeGreaterThanOrEqual(0)
      await page.clock.fastForward(5 * 60_000 - 2_000 - since)
      await page.clock.fastForward(1_000)
      expect(seen.asks).toBe(5)
      await page.clock.fastForward(2_000)
      await expect.poll(() => seen.asks).toBe(6)
      expect(seen.failed).toEqual([])
    } finally {
      await program.stop()
    }
  })

  test('with the program stopped it asks once a minute', async ({ context }) => {
    const program = await Program.make('scan-down')
    try {
      // The first wait may only end once the program has stopped.
      const start = Date.now()
      await context.clock.install({ time: start })
      await context.clock.pauseAt(start + 1_000)
      const page = await openOn(context, program)
      const seen = watch(page)
      await expect(page.getByRole('navigation', { name: 'Pellistan' })).toBeVisible()
      await program.stop()
      expect(seen.asks).toBe(0)
      await page.clock.resume()
      await page.clock.fastForward(15_000)
      await expect.poll(() => seen.asks).toBe(1)
      const since = (await page.evaluate(() => Date.now())) - (await seen.askedAt[0]!)
      expect(since).toBeGreaterThanOrEqual(0)
      await page.clock.fastForward(60_000 - 2_000 - since)
      await page.clock.fastForward(1_000)
      expect(seen.asks).toBe(1)
      await page.clock.fastForward(2_000)
      await expect.poll(() => seen.asks).toBe(2)
    } finally {
      await program.stop()
    }
  })

  test('of two open windows only one scans; the other takes over when it closes', async ({ context }) => {
    const program = await Program.make('scan-two')
    try {
      await context.clock.install()
      const first = await openOn(context, program)
      const a = watch(first)
      await first.clock.fastForward(15_000)
      await expect.poll(() => a.asks).toBe(1)
      const second = await context.newPage()
      const b = watch(second)
      await second.goto(program.base + '/')
      await expect(second.getByRole('navigation', { name: 'Pellistan' })).toBeVisible()
      await second.clock.fastForward(15_000)
      await first.clock.fastForward(5 * 60_000)
      await expect.poll(() => a.asks).toBe(2)
      expect(b.asks).toBe(0)
      await first.close()
      await expect.poll(() => b.asks).toBe(1)
    } finally {
      await program.stop()
    }
  })
})
