// The pages when the program under them stops, or is stopped and started
// again: what they say, and who gets back in by itself.
import type { Page, Request } from '@playwright/test'
import { checkScreen } from './harness/check-screen'
import { expect, signIn, test } from './harness/fixtures'
import { Program } from './harness/server'

const isStatus = (r: Request) => new URL(r.url()).pathname === '/api/status'

/**
 * Runs the page's frozen clock on to its next status poll, waits until that
 * poll has ended and the page has drawn what it learnt, and returns the
 * poll's status code (0: no answer).
 */
async function nextPoll(page: Page, ms: number): Promise<number> {
  const ended = Promise.race([page.waitForEvent('requestfinished', { predicate: isStatus }), page.waitForEvent('requestfailed', { predicate: isStatus })])
  await page.clock.runFor(ms)
  const poll = await ended
  const status = (await poll.response())?.status() ?? 0
  // The clock is frozen, so no frame comes: a message from the page's own queue shows React has drawn.
  await page.evaluate(() => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => r(0); c.port2.postMessage(0) }))
  return status
}

const lockedHeading = (page: Page) => page.getByRole('heading', { name: 'Pellistan was started again', level: 1 })

const stoppedWords = 'Pellistan isn’t running, so that couldn’t be done. Start Pellistan again, then try once more.'

test.describe('a program that stops under an open page', () => {
  test('after a few unanswered polls the rail and Home say it isn’t running and how to start it; an action says so too', async ({ context, seed }) => {
    const program = await Program.make('stops', { exports: seed.exports })
    try {
      await context.clock.install()
      await context.clock.pauseAt(Date.now() + 60_000)
      await signIn(context, program)
      const page = await context.newPage()
      await page.goto(program.base + '/chats')
      const live = page.locator('.live-line')
      await expect(live).toHaveClass(/tone-ok/)
      const label = await page.locator('.live-label').textContent()
      const row = page.locator('.chat-row').first()
      await expect(row).toBeVisible()
      await program.stop()
      // One or two missed polls keep the last answer: that is a hiccup, not a stop.
      expect(await nextPoll(page, 5_000)).toBe(0)
      expect(await nextPoll(page, 4_000)).toBe(0)
      await expect(page.locator('.live-label')).toHaveText(label!)
      expect(await nextPoll(page, 4_000)).toBe(0)
      await expect(page.locator('.live-label')).toHaveText('Pellistan isn’t running')
      await expect(live).toHaveClass(/tone-bad/)
      await expect(live).toHaveAttribute('title', /Start it again from your app menu, or run pellistan in a terminal/)
      // An action says the same, not the browser's words.
      await row.getByRole('button', { name: /^More for / }).click()
      await page.getByRole('menuitem', { name: /^(Pin to the top|Unpin)$/ }).click()
      await expect(page.locator('.toast.bad')).toHaveText(stoppedWords)
      await expect(page.getByText('Failed to fetch')).toHaveCount(0)
      // Home says so, with how to start it.
      await page.getByRole('link', { name: 'Home', exact: true }).first().click()
      const note = page.getByRole('alert').filter({ has: page.getByRole('heading', { name: 'Pellistan isn’t running' }) })
      await expect(note).toContainText('Start Pellistan again from your app menu, or run pellistan in a terminal on this computer.')
      await expect(page.getByText('Failed to fetch')).toHaveCount(0)
      // From here the clock runs: the look is checked on the page as it stands, and the program comes back in its own time.
      await page.clock.resume()
      await checkScreen(page, null, 'home-stopped', { ready: async () => await expect(note).toBeVisible() })
      // Started again, and this browser let in by it, the page picks up by itself.
      await program.start()
      await signIn(context, program)
      await expect(live).toHaveClass(/tone-ok/)
      await expect(note).toHaveCount(0)
      await expect(page.getByRole('heading', { level: 1 })).toHaveText(/^Everything since|^Your archive is ready/)
    } finally {
      await program.stop()
    }
  })
})

test.describe('a program started again under an open page', () => {

  test('the program’s own window gets back in by itself', async ({ context, seed }) => {
    const program = await Program.make('restart-window', { browser: true, exports: seed.exports })
    try {
      await context.clock.install()
      await context.clock.pauseAt(Date.now() + 60_000)
      const page = await context.newPage()
      await page.goto(await program.openedByProgram())
      await expect(page.locator('.live-line')).toHaveClass(/tone-ok/)
      await program.restart()
      expect(await nextPoll(page, 5_000), 'the first poll after the restart is let in').toBe(200)
      await expect(page.locator('.live-line')).toHaveClass(/tone-ok/)
      await expect(lockedHeading(page)).toHaveCount(0)
      // Let in for good: what it asks next is answered.
      await page.getByRole('link', { name: 'Chats', exact: true }).first().click()
      await expect(page.locator('.chat-row').first()).toBeVisible()
    } finally {
      await program.stop()
    }
  })

  test('a tab opened with a one-time address says to run the program’s open command again, as it can be run here, offers no retry, and comes back once it has', async ({ context }) => {
    const program = await Program.make('restart-tab')
    try {
      await context.clock.install()
      await context.clock.pauseAt(Date.now() + 60_000)
      const page = await context.newPage()
      await page.goto(program.openAddress())
      await expect(page.locator('.live-line')).toHaveClass(/tone-ok/)
      await program.restart()
      expect(await nextPoll(page, 5_000)).toBe(401)
      await expect(lockedHeading(page)).toBeVisible()
      const notice = page.getByRole('alert').filter({ has: lockedHeading(page) })
      // The program isn't on this test's PATH: it is named by its path, as a terminal would run it.
      await expect(notice).toContainText(`run ${program.bin} open in a terminal on this computer and open the address it prints in this browser`)
      await expect(page.locator('.live-label')).toHaveText('Pellistan was started again')
      await expect(page.getByRole('button', { name: 'Try again' })).toHaveCount(0)
      await expect(page.getByText('Open Pellistan from its icon to use it.')).toHaveCount(0)
      // Still locked out a poll later: nothing lets it in by itself.
      expect(await nextPoll(page, 4_000)).toBe(401)
      await expect(lockedHeading(page)).toBeVisible()
      // The new address, opened in another tab of this browser, lets this one in too.
      const other = await context.newPage()
      await other.goto(program.openAddress())
      await expect(other.locator('.live-line')).toHaveClass(/tone-ok/)
      expect(await nextPoll(page, 4_000)).toBe(200)
      await expect(lockedHeading(page)).toHaveCount(0)
      await expect(page.getByRole('heading', { level: 1 })).toHaveText(/^Everything since|^Your archive is ready/)
    } finally {
      await program.stop()
    }
  })

  test('the page that says so passes the screen check', async ({ context }) => {
    const program = await Program.make('restart-look')
    try {
      const page = await context.newPage()
      await page.goto(program.openAddress())
      await expect(page.locator('.live-line')).toHaveClass(/tone-ok/)
      await program.restart()
      // Loaded again, the page would be the gate's own locked page: it is looked at as it stands.
      await checkScreen(page, null, 'locked-out', {
        ready: async (p) => {
          await expect(lockedHeading(p)).toBeVisible()
        },
      })
    } finally {
      await program.stop()
    }
  })
})
