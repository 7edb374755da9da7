import type { Page, Request } from '@playwright/test'
import { expect, signIn, test } from './harness/fixtures'
import { Program, neverPaired } from './harness/server'

function countPolls(page: Page) {
  const n = { polls: 0 }
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/status') n.polls++
  })
  return n
}

/**
 * Runs the page's frozen clock forward; when a poll is expected in that time,
 * waits until its answer has reached the page, so that the next poll's timer is
 * set at the clock's new time before the clock moves again.
 */
async function step(page: Page, n: { polls: number }, ms: number, expectPoll: boolean) {
  const before = n.polls
  const isStatus = (r: Request) => new URL(r.url()).pathname === '/api/status'
  // A poll ends with its answer read, or with the request failing (program stopped).
  const ended = expectPoll
    ? Promise.race([page.waitForEvent('requestfinished', { predicate: isStatus }), page.waitForEvent('requestfailed', { predicate: isStatus })])
    : null
  await page.clock.runFor(ms)
  if (!ended) {
    expect(n.polls).toBe(before)
    return
  }
  await ended
  await page.evaluate(() => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => r(0); c.port2.postMessage(0) }))
  expect(n.polls).toBe(before + 1)
}

async function setHidden(page: Page, hidden: boolean) {
  await page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h })
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') })
    document.dispatchEvent(new Event('visibilitychange'))
  }, hidden)
}

test.describe('the status poll', () => {
  test('every 5 s while connected; 15 s while hidden; at once when shown', async ({ context, page, program }) => {
    await signIn(context, program)
    await context.clock.install()
    // Frozen from the start: every timer is set at a known time.
    await context.clock.pauseAt(Date.now() + 60_000)
    const n = countPolls(page)
    await page.goto('/')
    await expect(page.locator('.live-line')).toHaveClass(/tone-ok/)
    const base = n.polls
    await step(page, n, 4_900, false)
    await step(page, n, 100, true) // 5 s after the first answer
    await step(page, n, 4_900, false)
    // Hidden when the poll comes: the one after it waits 15 s.
    await setHidden(page, true)
    await step(page, n, 100, true)
    await step(page, n, 14_900, false)
    await step(page, n, 100, true)
    await setHidden(page, false)
    await expect.poll(() => n.polls).toBe(base + 4)
  })

  test('every 2.5 s while the phone isn’t paired', async ({ context }) => {
    const pairing = await Program.make('poll-pairing', { simulator: neverPaired })
    try {
      await context.clock.install()
      await context.clock.pauseAt(Date.now() + 60_000)
      const page = await context.newPage()
      const n = countPolls(page)
      await signIn(context, pairing)
      await page.goto(pairing.base + '/')
      await expect(page.locator('.live-line')).toContainText('Scan the code to start saving')
      await step(page, n, 2_400, false)
      await step(page, n, 100, true)
      await step(page, n, 2_400, false)
      await step(page, n, 100, true)
    } finally {
      await pairing.stop()
    }
  })

  test('every 4 s with the program stopped, keeping the last answer; the shell recovers when it is back', async ({ context }) => {
    const program = await Program.make('poll-down')
    try {
      await context.clock.install()
      await context.clock.pauseAt(Date.now() + 60_000)
      const page = await context.newPage()
      const n = countPolls(page)
      await signIn(context, program)
      await page.goto(program.base + '/')
      const live = page.locator('.live-line')
      await expect(live).toHaveClass(/tone-ok/)
      const label = await page.locator('.live-label').textContent()
      await program.stop()
      await step(page, n, 5_000, true) // this one fails
      await step(page, n, 3_900, false)
      await step(page, n, 100, true)
      await expect(page.locator('.live-label')).toHaveText(label!)
      // Back, with this run's key (as reopening from the icon gives it).
      await program.start()
      await signIn(context, program)
      await step(page, n, 4_000, true)
      await expect(live).toHaveClass(/tone-ok/)
      await step(page, n, 4_900, false) // connected again: 5 s
      await step(page, n, 100, true)
    } finally {
      await program.stop()
    }
  })
})
