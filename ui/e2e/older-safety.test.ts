import type { Browser } from '@playwright/test'
import type { HomeAnswer, ImportsAnswer } from '../src/api/types'
import { expect, openOn, test } from './harness/fixtures'
import { Program } from './harness/server'

// A copy of its own (an upload adds a chat, which the shared archive's other
// tests don't expect) with the old-messages section open and one file chosen
// for upload.
async function uploadOnACopy(browser: Browser, label: string, file: { name: string; mimeType: string; buffer: Buffer }) {
  const copy = await Program.make(label)
  const context = await browser.newContext({ baseURL: copy.base })
  const app = await openOn(context, copy, '/settings#old-messages')
  const zone = app.getByRole('button', { name: 'Drop a WhatsApp chat export here, or click to choose it' })
  const [chooser] = await Promise.all([app.waitForEvent('filechooser'), zone.click()])
  await chooser.setFiles([file])
  return { copy, context, app }
}

// A chat export of n messages, one a second from 1 January 2024: large
// enough that its import runs long after its job first shows.
function longExport(n: number): Buffer {
  const lines: string[] = []
  const start = Date.UTC(2024, 0, 1, 4, 0, 0)
  for (let i = 0; i < n; i++) {
    const t = new Date(start + i * 1000)
    const two = (v: number) => String(v).padStart(2, '0')
    const day = `${two(t.getUTCDate())}/${two(t.getUTCMonth() + 1)}/${t.getUTCFullYear()}`
    lines.push(`${day}, ${two(t.getUTCHours())}:${two(t.getUTCMinutes())}:${two(t.getUTCSeconds())} - ${i % 2 ? 'Karim' : 'Rina'}: Reading number ${i} of the long chat`)
  }
  return Buffer.from(lines.join('\n') + '\n')
}

test.describe('older messages and safety', () => {
  test('two files dropped at once go in one upload, and the toast counts them', async ({ browser }) => {
    // A copy of its own: the upload adds a chat, which the shared archive's other tests don't expect.
    const copy = await Program.make('older-drop')
    const context = await browser.newContext({ baseURL: copy.base })
    const app = await openOn(context, copy, '/settings#old-messages')
    const zone = app.getByRole('button', { name: 'Drop a WhatsApp chat export here, or click to choose it' })
    await expect(zone).toBeVisible()
    const uploads: string[] = []
    app.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith('/api/imports/export')) uploads.push(r.url())
    })
    const dropped = await app.evaluateHandle(() => {
      const dt = new DataTransfer()
      const lines = ['12/03/2024, 10:00 - Karim: The compressor is noisy', '12/03/2024, 10:05 - Rina: Sending a technician']
      dt.items.add(new File([lines.join('\n') + '\n'], 'WhatsApp Chat with Dropped.txt', { type: 'text/plain' }))
      dt.items.add(new File(['# notes\n'], 'notes.md', { type: 'text/markdown' }))
      return dt
    })
    await zone.dispatchEvent('drop', { dataTransfer: dropped })
    await expect(app.getByRole('status').getByText('Bringing in 2 files.')).toBeVisible()
    expect(uploads).toHaveLength(1)
    await context.close()
    await copy.stop()
  })

  test('the drop zone works from the keyboard and offers the export kinds', async ({ app }) => {
    await app.goto('/settings#old-messages')
    const zone = app.getByRole('button', { name: 'Drop a WhatsApp chat export here, or click to choose it' })
    await zone.focus()
    const [chooser] = await Promise.all([app.waitForEvent('filechooser'), app.keyboard.press('Enter')])
    expect(chooser.isMultiple()).toBe(true)
    await expect(app.getByTestId('export-chooser')).toHaveAttribute('accept', '.zip,.txt,.md')
  })

  test('"Check now" can’t be sent twice: it is off from the click and shows the check while it runs', async ({ app }) => {
    await app.goto('/settings#safety')
    const checks: string[] = []
    app.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith('/api/health/check')) checks.push(r.url())
    })
    const section = app.locator('#safety')
    await section.getByRole('button', { name: 'Check now' }).dblclick()
    await expect(section.getByText(/^Checked (just now|\d+ min ago): nothing has changed\.$/)).toBeVisible()
    expect(checks).toHaveLength(1)
  })

  test('a failed export shows as a failed job, then as the last failure once nothing runs, which Dismiss clears', async ({ browser }) => {
    const { copy, context, app } = await uploadOnACopy(browser, 'older-failed', {
      name: 'shopping.txt',
      mimeType: 'text/plain',
      buffer: Buffer.from('eggs\nmilk\nbread\n'),
    })
    await expect(app.getByRole('status').getByText('Bringing in shopping.txt.')).toBeVisible()
    const section = app.locator('#old-messages')
    await expect(section.getByRole('alert')).toContainText('didn’t finish')
    await expect(section.getByRole('alert')).toContainText('Anything saved before it stopped is kept; trying again carries on from there.')
    await expect(section.locator('.job-row.failed')).toHaveCount(1)
    const dismissed = app.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/storage'))
    await section.getByRole('button', { name: 'Dismiss' }).click()
    expect(JSON.parse((await dismissed).postData() ?? 'null')).toEqual({ action: 'dismiss-failure' })
    await expect(section.getByRole('alert')).toHaveCount(0)
    await app.reload()
    await expect(section.locator('.job-row.failed')).toHaveCount(1)
    await expect(section.getByRole('alert')).toHaveCount(0)
    await context.close()
    await copy.stop()
  })

  test('Stop on a running import ends it as asked, and nothing of the export is kept', async ({ browser }) => {
    const { copy, context, app } = await uploadOnACopy(browser, 'older-stop', {
      name: 'WhatsApp Chat with Long Talk.txt',
      mimeType: 'text/plain',
      buffer: longExport(600_000),
    })
    const section = app.locator('#old-messages')
    const row = section.locator('.job-row.running')
    await expect(row).toContainText('Bringing in WhatsApp Chat with Long Talk.txt')
    const stop = row.getByRole('button', { name: 'Stop' })
    const asked = app.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/jobs/cancel'))
    await stop.click()
    // Pressed while the job ran: the server took the stop, so the import
    // ended by it and not by finishing.
    expect((await asked).status()).toBe(200)
    // The import ends at its next step after the press; a step of a file
    // this size can take a while on a busy computer.
    const stopped = section.locator('.job-row.stopped')
    await expect(stopped).toContainText('Stopped before the end. Nothing of this export was kept.', { timeout: 60_000 })
    await expect(stopped.getByRole('button', { name: 'Stop' })).toHaveCount(0)
    await expect(section.getByRole('alert')).toHaveCount(0)
    const home = await copy.api<HomeAnswer>('/api/home')
    expect(home.totals.messages).toBe(0)
    expect(home.totals.chats).toBe(0)
    const imports = await copy.api<ImportsAnswer>('/api/imports')
    expect(imports.runs).toEqual([])
    await context.close()
    await copy.stop()
  })
})
