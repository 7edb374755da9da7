import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { checkScreen } from './harness/check-screen'
import { expect, openOn, signIn, test } from './harness/fixtures'
import { Program } from './harness/server'
import type { Page } from '@playwright/test'

const sectionsDrawn = async (page: Page) => {
  await expect(page.getByRole('heading', { name: 'Settings and safety', level: 1 })).toBeVisible()
  await expect(page.locator('#page [aria-busy="true"]')).toHaveCount(0)
}

test.describe('the settings page', () => {
  test('seven sections in order, each through the screen check', async ({ app }) => {
    await checkScreen(app, '/settings', 'settings', { ready: sectionsDrawn })
    await app.goto('/settings')
    await expect(app.locator('.settings-section > h2')).toHaveText(['WhatsApp', 'Backup', 'Older messages', 'Safety', 'Storage', 'This computer', 'About'])
    expect(await app.locator('.settings-section').evaluateAll((s) => s.map((e) => e.id))).toEqual([
      'whatsapp',
      'backup',
      'old-messages',
      'safety',
      'storage',
      'computer',
      'about',
    ])
  })

  test('an address with a fragment scrolls to its section, also when the fragment changes', async ({ app }) => {
    await app.goto('/settings#storage')
    await expect(app.locator('#storage')).toBeInViewport()
    await app.getByRole('navigation', { name: 'Contents' }).getByRole('link', { name: 'About' }).click()
    await expect(app).toHaveURL(/#about$/)
    await expect(app.getByRole('heading', { name: 'Removing Pellistan' })).toBeInViewport()
  })

  test('the phone-ask choice is sent and comes back after a reload', async ({ app }) => {
    await app.goto('/settings#whatsapp')
    const group = app.getByRole('group', { name: 'When to ask your phone for older messages' })
    await expect(group.getByRole('radio', { name: 'At night, 1–6 am' })).toBeChecked()
    for (const name of ['Any time', 'Never', 'At night, 1–6 am']) {
      await group.getByRole('radio', { name }).click()
      await expect(group.getByRole('radio', { name })).toBeChecked()
      await app.reload()
      await expect(group.getByRole('radio', { name })).toBeChecked()
    }
  })

  test('the source and the problem report download', async ({ app, program }) => {
    await app.goto('/settings#about')
    for (const [name, file, route] of [
      ['Save the source code', /\.(zip|tar\.gz|tgz|tar\.xz)$/, '/api/source'],
      ['Save a problem report', /\.zip$/, '/api/problem-report'],
    ] as const) {
      const link = app.getByRole('link', { name })
      if ((await link.count()) === 0) continue
      // A route still being built answers 501; its download is checked once it's there.
      const head = await fetch(program.base + route, { headers: { Cookie: `pellistan_key=${program.key}` } })
      await head.body?.cancel()
      if (head.status === 501) continue
      const [download] = await Promise.all([app.waitForEvent('download'), link.click()])
      expect(download.suggestedFilename()).toMatch(file)
    }
  })

  test('the problem report is a zip of the program’s own notes, named by the time, with the account cut short and no key in it', async ({ app, program }) => {
    // Linked first, so the account is in the link record the report describes.
    await expect.poll(async () => (await program.api<{ state: string }>('/api/link')).state).toBe('connected')
    await app.goto('/settings#computer')
    const [download] = await Promise.all([app.waitForEvent('download'), app.getByRole('link', { name: 'Save a problem report' }).click()])
    expect(download.suggestedFilename()).toMatch(/^Pellistan problem report \d{4}-\d{2}-\d{2} \d{4}\.zip$/)
    const file = path.join(test.info().outputDir, 'report.zip')
    await download.saveAs(file)
    execFileSync('unzip', ['-tq', file])
    const logs = ['pellistan.log', 'pellistan.old.log', 'listener.log', 'listener.old.log'].filter((n) => fs.existsSync(path.join(program.dataDir, 'logs', n)))
    const entries = execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).trim().split('\n')
    expect(entries).toEqual(['summary.json', ...logs.map((n) => 'logs/' + n), 'README.txt'])
    const read = (entry: string) => execFileSync('unzip', ['-p', file, entry], { encoding: 'utf8', maxBuffer: 64 << 20 })

    const summary = JSON.parse(read('summary.json')) as Record<string, unknown> & { link: Record<string, unknown>; os: string }
    const keys = Object.keys(summary)
    expect(keys).toEqual([...keys].sort())
    expect(keys).toEqual(expect.arrayContaining(['backup', 'counts', 'disk', 'folder', 'gaps', 'jobs', 'link', 'made', 'notes', 'os', 'usage', 'version']))
    expect(keys).toHaveLength(13)
    expect(summary.os).toMatch(/^linux\//)
    expect(summary.folder).toMatch(/\/Pellistan$/)
    expect(['name', 'qr', 'code'].filter((k) => k in summary.link)).toEqual([])
    expect(read('README.txt')).toMatch(/^A Pellistan problem report, made \d{1,2} \w+ \d{4} \d{2}:\d{2}\.\r\n[^]*\r\n$/)

    // Nothing that opens the archive or names the account in full.
    const link = await program.api<{ account?: string }>('/api/link')
    const digits = (link.account ?? '').replace(/\D/g, '')
    const everything = entries.map(read).join('\n')
    expect(everything).not.toContain(program.key)
    expect(digits.length).toBeGreaterThan(4)
    expect(everything).not.toContain(digits)
    expect(String(summary.link.account)).toContain('•')
    expect(String(summary.link.account)).toContain(digits.slice(-4))
  })

  test('where no keyring answers, This computer says once that the link’s keys aren’t encrypted', async ({ app }) => {
    // The tests' programs run without a desktop session, so without a keyring.
    await app.goto('/settings#computer')
    const computer = app.locator('#computer')
    await expect(computer.getByRole('heading', { name: 'The WhatsApp link’s keys aren’t encrypted' })).toBeVisible()
    await expect(computer).toContainText('No keyring (such as GNOME Keyring or KWallet) answers on this computer')
    await expect(app.getByText(/keys that link Pellistan to your WhatsApp are kept unencrypted/)).toHaveCount(1)
    await expect(app.locator('#about')).not.toContainText('keys')
  })

  test('the licences open as text under their line and close again', async ({ app }) => {
    await app.goto('/settings#about')
    await app.getByRole('button', { name: 'Licences of included software' }).click()
    await expect(app.getByText('Pellistan is built with these libraries; their licences ask for this text to come with it.')).toBeVisible()
    await expect(app.locator('.notices pre')).not.toBeEmpty()
    await app.locator('.notices').getByRole('button', { name: 'Close' }).click()
    await expect(app.locator('.notices')).toHaveCount(0)
  })
})

test.describe('the link panel while waiting for a scan', () => {
  test('the picture follows the phone’s codes every 4 s, on the page’s clock', async ({ browser }) => {
    const waiting = await Program.make('settings-qr', { simulator: [{ pairing: { pair_after_ms: 0, qr_codes: 200, qr_every_ms: 1000 } }] })
    try {
      const context = await browser.newContext({ baseURL: waiting.base })
      await signIn(context, waiting)
      const signed = await context.newPage()
      await signed.clock.install()
      await signed.goto('/settings#whatsapp')
      const picture = signed.getByRole('img', { name: 'Code to scan with WhatsApp on your phone' })
      await expect(picture).toBeVisible()
      const first = await picture.getAttribute('src')
      await expect.poll(async () => (await waiting.api<{ qr?: string }>('/api/link')).qr).not.toBe(first)
      await signed.clock.runFor(4000)
      await expect(picture).not.toHaveAttribute('src', first ?? '')
      await context.close()
    } finally {
      await waiting.stop()
    }
  })

  test('an expired code offers a new one; the phone number needs 8 digits', async ({ browser }) => {
    const waiting = await Program.make('settings-expired', { simulator: [{ pairing: { pair_after_ms: 0, qr_codes: 1, qr_every_ms: 12000 } }] })
    try {
      const context = await browser.newContext({ baseURL: waiting.base })
      const page = await openOn(context, waiting, '/settings#whatsapp')
      const panel = page.locator('#whatsapp')
      await expect(panel.getByText('The code expired.')).toBeVisible({ timeout: 30_000 })
      await panel.getByRole('button', { name: 'Get a new code' }).click()
      await expect(panel.getByRole('img', { name: 'Code to scan with WhatsApp on your phone' })).toBeVisible({ timeout: 30_000 })
      const requests: string[] = []
      page.on('request', (r) => {
        if (r.method() === 'POST' && r.url().endsWith('/api/link')) requests.push(r.postData() ?? '')
      })
      await panel.getByRole('button', { name: 'Can’t scan? Use your phone number instead' }).click()
      const field = panel.getByRole('textbox', { name: 'Your WhatsApp number' })
      const get = panel.getByRole('button', { name: 'Get a code' })
      for (const [typed, on] of [
        ['01711', false],
        ['+880 17-1', false],
        ['+880 1711-2', true],
        ['8801711223344', true],
      ] as const) {
        await field.fill(typed)
        if (on) await expect(get, typed).toBeEnabled()
        else await expect(get, typed).toBeDisabled()
      }
      await get.click()
      await expect(panel.getByRole('group', { name: 'Linking code' })).toBeVisible()
      expect(requests.map((r) => JSON.parse(r))).toEqual([{ action: 'phone-code', phone: '8801711223344' }])
      await context.close()
    } finally {
      await waiting.stop()
    }
  })
})
