import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import type { Locator } from '@playwright/test'
import { linkTroubleText, unreachedText, unwordedText } from '../src/lib/failure'
import { expect, openOn, test } from './harness/fixtures'
import { Program } from './harness/server'

/** A failure's words as shown: the sentence, and what it folds under "Details" once opened. */
async function expectWords(where: Locator, text: string, details: string | RegExp) {
  await expect(where).toContainText(text)
  const folded = where.locator('details.failure-details')
  await expect(folded.locator('summary')).toHaveText('Details')
  await expect(folded.locator('code')).toBeHidden()
  await folded.locator('summary').click()
  await expect(folded.locator('code')).toHaveText(details)
}

test.describe('the words of a failure', () => {
  test('an action whose request gets no answer says so in Pellistan’s words, the browser’s under Details', async ({ app }) => {
    await app.goto('/settings#about')
    await app.route('**/api/storage', (r) => r.abort('connectionreset'))
    await app.getByRole('button', { name: 'Open the archive folder' }).click()
    await expectWords(app.locator('.toast.bad'), unreachedText, 'Failed to fetch')
    await expect(app.locator('.toast.bad .toast-text')).not.toHaveText(/^Failed to fetch/)
  })

  test('a screen that couldn’t be read says so in Pellistan’s words, with Try again', async ({ app }) => {
    await app.route('**/api/people*', (r) => r.abort('connectionrefused'))
    await app.goto('/people')
    const box = app.getByRole('alert')
    await expectWords(box, unreachedText, 'Failed to fetch')
    await app.unroute('**/api/people*')
    await box.getByRole('button', { name: 'Try again' }).click()
    await expect(app.getByRole('alert')).toHaveCount(0)
  })

  test('the link’s own last error in the library’s words stands under Details, below a sentence about the link', async ({ app }) => {
    const raw = 'connect: WebSocket Error (getaddrinfo EAI_AGAIN web.whatsapp.com)'
    // The program's own answer, as it is while WhatsApp can't be reached.
    await app.route('**/api/link', async (r) => {
      const answer = await (await r.fetch()).json()
      await r.fulfill({ json: { ...answer, state: 'disconnected', label: 'Offline, reconnecting by itself', tone: 'wait', error: raw } })
    })
    await app.goto('/settings#whatsapp')
    const box = app.locator('#whatsapp').getByRole('alert')
    await expectWords(box, linkTroubleText, raw)
    await expect(box).not.toContainText(unwordedText)
  })

  test('an iPhone backup that fails in the reader’s own words shows Pellistan’s, the reader’s under Details, in its job row and its last failure', async ({ browser }) => {
    const copy = await Program.make('backup-broken', { backups: [{ id: '00008030-00AA11BB22CC33DD', device: 'Rina’s iPhone' }] })
    try {
      // The backup's index no longer reads as a database.
      fs.writeFileSync(path.join(copy.backupRoot, '00008030-00AA11BB22CC33DD', 'Manifest.db'), 'no longer a database'.repeat(100))
      const context = await browser.newContext({ baseURL: copy.base })
      const app = await openOn(context, copy, '/settings#old-messages')
      await app.getByRole('button', { name: 'Bring it in' }).click()
      const section = app.locator('#old-messages')
      await expectWords(section.locator('.job-row.failed'), unwordedText, /Manifest\.db is not a SQLite database/)
      await expectWords(section.getByRole('alert'), `Bringing in your iPhone backup didn’t finish`, /Manifest\.db is not a SQLite database/)
      await expect(section.getByRole('alert')).toContainText(`): ${unwordedText} Anything saved before it stopped is kept`)
      await context.close()
    } finally {
      await copy.stop()
    }
  })
})

test.describe('the archive file’s check on Safety', () => {
  test('damage found at start-up stands beside no reassurance, and Check now looks at the file afresh', async ({ browser }) => {
    const copy = await Program.make('file-alarm')
    try {
      let context = await browser.newContext({ baseURL: copy.base })
      let app = await openOn(context, copy, '/settings#safety')
      const section = () => app.locator('#safety')
      await section().getByRole('button', { name: 'Check now' }).click()
      await expect(section().getByText(/^Checked (just now|\d+ min ago): nothing has changed\.$/)).toBeVisible()
      await context.close()

      // The start-up check's finding, as a program stores it, made just now so the next start keeps it.
      await copy.stop()
      const found = '*** in database main *** Page 12: btreeInitPage() returns error code 11'
      execFileSync('sqlite3', [
        path.join(copy.dataDir, 'archive.db'),
        `INSERT OR REPLACE INTO meta(key, value) VALUES ('quick_check', '${found}'), ('quick_check_at', '${Date.now()}')`,
      ])
      await copy.start()
      context = await browser.newContext({ baseURL: copy.base })
      app = await openOn(context, copy, '/settings#safety')
      const alarm = section().getByRole('alert')
      await expectWords(
        alarm,
        'The check of the archive file found damage. Back it up now (Settings, Backup) to a different drive, and save a problem report (This computer) to send to whoever looks after Pellistan.',
        `SQLite said: ${found}`,
      )
      await expect(section().locator('.check-panel')).not.toContainText('nothing has changed')
      await expect(section().locator('.check-panel')).toContainText('the archive file itself is damaged (see above)')
      await expect(section().getByLabel('The archive file is damaged')).toBeVisible()

      // The file itself is whole: checked afresh, the finding goes with the check that clears it.
      await section().getByRole('button', { name: 'Check now' }).click()
      await expect(alarm).toHaveCount(0)
      await expect(section().getByText(/^Checked (just now|\d+ min ago): nothing has changed\.$/)).toBeVisible()
      await context.close()
    } finally {
      await copy.stop()
    }
  })
})
