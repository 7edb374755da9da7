import fs from 'node:fs'
import path from 'node:path'
import { checkScreen } from './harness/check-screen'
import { expect, openOn, signIn, test } from './harness/fixtures'
import { files } from './harness/seed'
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

  test('a copy never linked that can’t reach WhatsApp: Home and Settings say so and that it tries again, and no step is done', async ({ browser }) => {
    const away = await Program.make('home-unreachable', { simulator: [{ pairing: { pair_after_ms: 0, unreachable_connects: 100000 } }] })
    try {
      const context = await browser.newContext({ baseURL: away.base })
      const page = await openOn(context, away, '/')
      const step = page.locator('.step').filter({ has: page.getByRole('heading', { name: 'Link WhatsApp', level: 3 }) })
      await expect(step.getByText("WhatsApp can't be reached", { exact: true })).toBeVisible()
      await expect(
        step.getByText("WhatsApp can't be reached to show a code to scan. Pellistan tries again by itself, and the code appears here as soon as WhatsApp answers."),
      ).toBeVisible()
      await expect(page.getByRole('heading', { name: 'Link WhatsApp (done)' })).toHaveCount(0)
      await expect(page.getByText(/^Done\. New messages are saved/)).toHaveCount(0)

      await page.goto('/settings#whatsapp')
      const panel = page.locator('#whatsapp')
      await expect(panel.getByText("WhatsApp can't be reached", { exact: true })).toBeVisible()
      await expect(
        panel.getByText("WhatsApp can't be reached from this computer: it may be offline, or WhatsApp doesn't answer. It's tried again by itself."),
      ).toBeVisible()
      // The library's own words stay in the log.
      for (const raw of ['WebSocket', 'EAI_AGAIN', 'connect:']) await expect(page.locator('body')).not.toContainText(raw)
      await context.close()
    } finally {
      await away.stop()
    }
  })

  test('one day with 1 photo and 2 voice messages: the headline names them, and there is no chart and no complaints card', async ({ browser, seed }) => {
    const dir = path.join(test.info().outputDir, 'Asha')
    fs.mkdirSync(dir, { recursive: true })
    const from = seed.exports[0]!
    fs.copyFileSync(path.join(from, files.album[0]!), path.join(dir, 'IMG-20240306-WA0001.jpg'))
    fs.copyFileSync(path.join(from, files.voice), path.join(dir, 'PTT-20240306-WA0002.opus'))
    fs.copyFileSync(path.join(from, files.voice), path.join(dir, 'PTT-20240306-WA0003.opus'))
    const lines = [
      '06/03/2024, 10:00 - Asha: IMG-20240306-WA0001.jpg (file attached)',
      '06/03/2024, 10:01 - Asha: PTT-20240306-WA0002.opus (file attached)',
      '06/03/2024, 10:02 - Rina: PTT-20240306-WA0003.opus (file attached)',
      '06/03/2024, 10:03 - Rina: See you at the depot',
    ]
    fs.writeFileSync(path.join(dir, 'WhatsApp Chat with Asha.txt'), lines.join('\n') + '\n')
    const small = await Program.make('home-one-day', { exports: [dir] })
    try {
      const context = await browser.newContext({ baseURL: small.base })
      const page = await openOn(context, small, '/')
      await expect(heading(page)).toHaveText('Everything since 6 March 2024.')
      await expect(page.locator('.home-lead')).toHaveText(/^4 messages from \d+ (person|people) in 1 chat, with 1 photo and 2 voice messages\.$/)
      await expect(page.getByRole('region', { name: 'Facts' })).toBeVisible()
      await expect(page.locator('.home-ribbon')).toHaveCount(0)
      await expect(page.getByText(/^Messages per day from/)).toHaveCount(0)
      await expect(page.getByRole('heading', { name: 'Complaints' })).toHaveCount(0)
      await context.close()
    } finally {
      await small.stop()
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

  test('the home answer is asked once on opening, not again when the status poll first tells when it last saved', async ({ browser }) => {
    const quiet = await Program.make('home-key')
    try {
      const context = await browser.newContext({ baseURL: quiet.base })
      await signIn(context, quiet)
      const page = await context.newPage()
      const asked: string[] = []
      page.on('request', (r) => {
        if (new URL(r.url()).pathname === '/api/home') asked.push(r.url())
      })
      // Three answers of the status poll after the figures are drawn: its first lastSaved has come in, and more rounds with nothing new.
      let polls = 0
      const threePolls = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/status' && ++polls >= 3, { timeout: 60_000 })
      await page.goto('/')
      await expect(heading(page)).toBeVisible()
      await threePolls
      expect(asked).toHaveLength(1)
      await context.close()
    } finally {
      await quiet.stop()
    }
  })

  test('the start-at-login button turns it on with a toast, and a refused change shows the system’s sentence', async ({ browser }) => {
    const copy = await Program.make('home-autostart')
    try {
      const settings = await copy.api<{ autostart?: boolean }>('/api/settings')
      test.skip(settings.autostart === undefined, 'starting at login isn’t offered on this desktop')
      await copy.api('/api/settings', { autostart: false })
      const context = await browser.newContext({ baseURL: copy.base })
      const page = await openOn(context, copy, '/')
      const button = page.getByRole('button', { name: 'Start when you log in' })
      await button.click()
      await expect(page.getByRole('status').getByText('Pellistan will start when you log in.')).toBeVisible()
      await expect(page.getByText('Done. Pellistan starts when you log in and sits quietly in the tray, so nothing is missed.')).toBeVisible()

      await copy.api('/api/settings', { autostart: false })
      // A file where the autostart folder belongs: the entry can't be written.
      const autostartDir = path.join(copy.home, '.config', 'autostart')
      fs.renameSync(autostartDir, autostartDir + '.kept')
      fs.writeFileSync(autostartDir, '')
      try {
        await page.reload()
        await button.click()
        await expect(page.locator('.toast.bad')).toBeVisible()
        await expect(button).toBeVisible()
      } finally {
        fs.rmSync(autostartDir)
        fs.renameSync(autostartDir + '.kept', autostartDir)
      }
      await context.close()
    } finally {
      await copy.stop()
    }
  })
})
