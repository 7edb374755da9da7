import { expect, openOn, test } from './harness/fixtures'
import { Program } from './harness/server'

test.describe('iPhone backups', () => {
  test('while one is brought in every “Bring it in” is off; the job row ends in its result and the backup reads “brought in just now”', async ({
    browser,
  }) => {
    // Opening an encrypted backup takes its key rounds, slow under the sanitizers.
    test.setTimeout(240_000)
    const program = await Program.make('iphone', {
      backups: [
        { id: '00008030-0000000000000A01', device: 'Test iPhone', password: 'secret' },
        { id: '00008030-0000000000000B02', device: 'Spare iPhone' },
      ],
    })
    try {
      const context = await browser.newContext({ baseURL: program.base })
      const page = await openOn(context, program, '/settings#old-messages')
      const section = page.locator('#old-messages')
      const item = (device: string) => section.locator('.backup-item', { hasText: device })
      const test = item('Test iPhone')
      const spare = item('Spare iPhone')
      await expect(test).toContainText('protected with a password')
      const bring = test.getByRole('button', { name: 'Bring it in' })
      // Encrypted and no password typed: it can't start.
      await expect(bring).toBeDisabled()
      await expect(spare.getByRole('button', { name: 'Bring it in' })).toBeEnabled()

      const password = test.getByLabel('Password for the Test iPhone backup')
      await expect(password).toHaveAttribute('type', 'password')
      await password.fill('secret')
      await bring.click()
      await expect(page.getByText('Bringing in the backup. You can keep using the archive meanwhile.')).toBeVisible()
      // Opening the backup takes the phone's key rounds: the job is seen running, every button off.
      const running = section.locator('.job-row.running')
      await expect(running).toBeVisible()
      await expect(spare.getByRole('button', { name: 'Bring it in' })).toBeDisabled()
      await expect(test.getByRole('button', { name: /^Bring/ })).toBeDisabled()
      // The password isn't kept once the import has started.
      await expect(password).toHaveValue('')

      await expect(section.locator('.job-row.done')).toBeVisible({ timeout: 180_000 })
      await expect(running).toHaveCount(0)
      await expect(test).toContainText('brought in just now')
      await expect(test.getByRole('button', { name: 'Bring in again' })).toBeVisible()
      await expect(spare.getByRole('button', { name: 'Bring it in' })).toBeEnabled()
      await context.close()
    } finally {
      await program.stop()
    }
  })

  test('a packaged copy, linked, with a backup brought in, has no set-up section on Home', async ({ browser }) => {
    const program = await Program.make('iphone-packaged', {
      env: { FLATPAK_ID: 'org.example.Pellistan' },
      backups: [{ id: '00008030-0000000000000C03', device: 'Test iPhone', bringIn: true }],
    })
    try {
      const context = await browser.newContext({ baseURL: program.base })
      const page = await openOn(context, program, '/')
      await expect(page.locator('.home-status')).toBeVisible()
      await expect(page.getByRole('heading', { level: 1 })).toBeVisible()
      await expect(page.getByRole('heading', { name: 'Getting everything in' })).toHaveCount(0)
      await context.close()
    } finally {
      await program.stop()
    }
  })
})
