import type { Page } from '@playwright/test'
import { expect, openOn, signIn, test } from './harness/fixtures'
import { Program, neverPaired } from './harness/server'

function countPolls(page: Page) {
  const n = { polls: 0 }
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/status') n.polls++
  })
  return n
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
    const n = countPolls(page)
    await page.goto('/')
    await expect(page.locator('.live-line')).toHaveClass(/tone-ok/)
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 50)
    const base = n.polls
    await page.clock.runFor(4_500)
    expect(n.polls).toBe(base)
    await page.clock.runFor(700)
    await expect.poll(() => n.polls).toBe(base + 1)
    // Hidden: the poll after this one waits 15 s.
    await setHidden(page, true)
    await page.clock.runFor(5_100)
    await expect.poll(() => n.polls).toBe(base + 2)
    await page.clock.runFor(14_000)
    expect(n.polls).toBe(base + 2)
    await page.clock.runFor(1_200)
    await expect.poll(() => n.polls).toBe(base + 3)
    await setHidden(page, false)
    await expect.poll(() => n.polls).toBe(base + 4)
  })

  test('every 2.5 s while the phone isn’t paired', async ({ context }) => {
    const pairing = await Program.make('poll-pairing', { simulator: neverPaired })
    try {
      await context.clock.install()
      const page = await context.newPage()
      const n = countPolls(page)
      await signIn(context, pairing)
      await page.goto(pairing.base + '/')
      await expect(page.locator('.live-line')).toContainText('Scan the code to start saving')
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 50)
      const base = n.polls
      await page.clock.runFor(2_000)
      expect(n.polls).toBe(base)
      await page.clock.runFor(700)
      await expect.poll(() => n.polls).toBe(base + 1)
    } finally {
      await pairing.stop()
    }
  })

  test('every 4 s with the program stopped, keeping the last answer; the shell recovers when it is back', async ({ context }) => {
    const program = await Program.make('poll-down')
    try {
      await context.clock.install()
      const page = await openOn(context, program)
      const n = countPolls(page)
      const live = page.locator('.live-line')
      await expect(live).toHaveClass(/tone-ok/)
      const label = await page.locator('.live-label').textContent()
      await program.stop()
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 50)
      const base = n.polls
      await page.clock.runFor(5_200) // the poll that fails
      await expect.poll(() => n.polls).toBe(base + 1)
      await page.clock.runFor(3_500)
      expect(n.polls).toBe(base + 1)
      await page.clock.runFor(700)
      await expect.poll(() => n.polls).toBe(base + 2)
      await expect(page.locator('.live-label')).toHaveText(label!)
      // Back, with this run's key (as reopening from the icon gives it).
      await program.start()
      await signIn(context, program)
      await page.clock.runFor(4_200)
      await expect.poll(() => n.polls).toBe(base + 3)
      await expect(live).toHaveClass(/tone-ok/)
      await page.clock.runFor(4_500)
      expect(n.polls).toBe(base + 3) // connected again: back to 5 s
    } finally {
      await program.stop()
    }
  })
})
