import { checkScreen } from './harness/check-screen'
import { expect, openOn, test } from './harness/fixtures'
import { Program, neverPaired, pairedAtOnce } from './harness/server'

const heading = (page: import('@playwright/test').Page) => page.getByRole('heading', { level: 1 })

test.describe('the start page', () => {
  test('the seeded archive: headline, status, facts and recent chats, through the screen check', async ({ app }) => {
    await checkScreen(app, '/', 'home', {
      ready: async (page) => {
        await expect(heading(page)).toHaveText(/^Everything since \d+ \w+ \d{4}\.$/)
        await expect(page.getByRole('region', { name: 'Facts' })).toBeVisible()
      },
    })
    await app.goto('/')
    await expect(app.locator('.home-lead')).toHaveText(/^\d+ messages from \d+ (person|people) in 2 chats, with .*\.$/)
    await expect(app.getByRole('link', { name: /people$/ })).toHaveAttribute('href', '/people')
    await expect(app.getByRole('link', { name: /photos, videos and files saved/ })).toHaveAttribute('href', '/photos')
    await expect(app.getByRole('link', { name: 'All 2 chats' })).toHaveAttribute('href', '/chats')
  })

  test('a fresh folder is ready to fill: the three steps with a code to scan, and no facts, chart or recent chats', async ({ browser }) => {
    const fresh = await Program.make('home-fresh', { simulator: neverPaired })
    try {
      const context = await browser.newContext({ baseURL: fresh.base })
      const page = await openOn(context, fresh, '/')
      await expect(heading(page)).toHaveText('Your archive is ready to fill.')
      await expect(page.getByRole('heading', { name: 'Getting everything in' })).toBeVisible()
      await expect(page.getByRole('heading', { name: 'Link WhatsApp', level: 3 })).toBeVisible()
      await expect(page.getByRole('heading', { name: 'Bring in your older messages', level: 3 })).toBeVisible()
      await expect(page.getByRole('img', { name: 'Code to scan with WhatsApp on your phone' })).toBeVisible()
      await expect(page.getByRole('link', { name: 'How to do it' })).toHaveAttribute('href', '/settings#old-messages')
      await expect(page.getByRole('region', { name: 'Facts' })).toHaveCount(0)
      await expect(page.getByRole('heading', { name: 'Recent chats' })).toHaveCount(0)
      await expect(page.locator('.ribbon')).toHaveCount(0)
      await checkScreen(page, '/', 'home-fresh', {
        ready: async (p) => {
          await expect(p.getByRole('img', { name: 'Code to scan with WhatsApp on your phone' })).toBeVisible()
        },
      })
      await context.close()
    } finally {
      await fresh.stop()
    }
  })

  test('a message that arrives while the page is open shows in the counts without a reload', async ({ browser }) => {
    const message = {
      type: 'message',
      info: {
        Chat: '15550001111@s.whatsapp.net',
        Sender: '15550001111:0@s.whatsapp.net',
        IsFromMe: false,
        IsGroup: false,
        ID: '3EB0HOME1',
        PushName: 'Asha',
        Timestamp: Date.now(),
      },
      message: { conversation: 'The fridge is working again' },
    }
    const live = await Program.make('home-live', { simulator: [...pairedAtOnce, { after_ms: 6000, event: message }] })
    try {
      const context = await browser.newContext({ baseURL: live.base })
      const page = await openOn(context, live, '/')
      let loads = 0
      page.on('load', () => loads++)
      await expect(heading(page)).toBeVisible()
      await expect(page.locator('.home-lead')).toHaveText('1 message from 1 person in 1 chat.', { timeout: 30_000 })
      await expect(heading(page)).toHaveText(/^Everything since /)
      await expect(page.locator('.home-status')).toContainText('1 message today')
      expect(loads).toBe(0)
      await context.close()
    } finally {
      await live.stop()
    }
  })
})
