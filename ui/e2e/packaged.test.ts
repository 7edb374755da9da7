import { expect, openOn, test } from './harness/fixtures'
import { Program } from './harness/server'

test('a packaged copy leaves starting at login to the desktop: no third step on Home, the settings button in Settings', async ({ browser }) => {
  const packaged = await Program.make('packaged', { env: { FLATPAK_ID: 'org.example.Pellistan' } })
  try {
    const context = await browser.newContext({ baseURL: packaged.base })
    const page = await openOn(context, packaged, '/')
    await expect(page.getByRole('heading', { name: 'Getting everything in' })).toBeVisible()
    await expect(page.getByRole('heading', { name: 'Link WhatsApp', level: 3 })).toBeVisible()
    await expect(page.getByRole('heading', { name: 'Keep it running' })).toHaveCount(0)
    await page.goto('/settings#computer')
    const section = page.locator('#computer')
    await expect(section.getByRole('heading', { name: 'Starts when you log in' })).toBeVisible()
    await expect(section.getByRole('switch')).toHaveCount(0)
    const open = section.getByRole('button', { name: 'Open the desktop’s startup settings' })
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/settings') && r.request().method() === 'POST')
    await open.click()
    const r = await answer
    expect(JSON.parse(r.request().postData() ?? '{}')).toEqual({ openStartup: true })
    // Without a desktop settings program here the answer is the server's refusal, shown as a toast.
    if (!r.ok()) await expect(page.locator('.toast.bad')).toContainText(((await r.json()) as { error: string }).error)
    await context.close()
  } finally {
    await packaged.stop()
  }
})

test('a copy run from its temporary folder isn’t offered start at login: Home leaves the step out, Settings says why', async ({ browser }) => {
  const fromTemp = await Program.make('from-temp', { fromTemp: true })
  try {
    const settings = await fromTemp.api<{ autostart?: boolean; autostartRefused?: string }>('/api/settings')
    expect(settings.autostart).toBeUndefined()
    const context = await browser.newContext({ baseURL: fromTemp.base })
    const page = await openOn(context, fromTemp, '/')
    await expect(page.getByRole('heading', { name: 'Getting everything in' })).toBeVisible()
    await expect(page.getByRole('heading', { name: 'Keep it running' })).toHaveCount(0)
    await expect(page.getByRole('button', { name: 'Start when you log in' })).toHaveCount(0)
    await page.goto('/settings#computer')
    const section = page.locator('#computer')
    await expect(section.getByRole('heading', { name: 'Start when you log in' })).toBeVisible()
    await expect(section.getByRole('switch')).toHaveCount(0)
    await expect(section).toContainText(
      "Pellistan is running from a temporary folder, so it can't start when you log in: the folder may be gone by then. Move the pellistan program file to a folder of its own and start it from there.",
    )
    await context.close()
  } finally {
    await fromTemp.stop()
  }
})
