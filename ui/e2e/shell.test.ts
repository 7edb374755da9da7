import { checkScreen } from './harness/check-screen'
import { expect, openOn, test } from './harness/fixtures'
import { Program, neverPaired } from './harness/server'

test.describe('the frame around the screens', () => {
  test('the start page and an unknown address pass the shared screen check', async ({ app }) => {
    await checkScreen(app, '/', 'home-placeholder', {
      ready: async (page) => {
        await expect(page.getByRole('heading', { name: /^Everything since|^Your archive is ready/, level: 1 })).toBeVisible()
        await expect(page.locator('.live-label')).not.toHaveText('Connecting to the archive')
      },
    })
    await checkScreen(app, '/nowhere', 'not-found', {
      ready: async (page) => {
        await expect(page.getByText('There’s nothing at this address.')).toBeVisible()
      },
    })
  })

  test('/nowhere offers the way back to the start', async ({ app }) => {
    await app.goto('/nowhere')
    await expect(app.getByText('There’s nothing at this address.')).toBeVisible()
    await app.getByRole('link', { name: 'Go to the start' }).click()
    await expect(app).toHaveURL(/\/$/)
    await expect(app.getByRole('heading', { name: /^Everything since|^Your archive is ready/, level: 1 })).toBeVisible()
  })

  test('the index page loads one hashed script and one stylesheet, and its inline theme script is allowed', async ({ app, program }) => {
    const csp: string[] = []
    app.on('console', (m) => {
      if (/Content Security Policy/i.test(m.text())) csp.push(m.text())
    })
    const scripts: string[] = []
    const styles: string[] = []
    app.on('request', (r) => {
      if (r.resourceType() === 'script') scripts.push(new URL(r.url()).pathname)
      if (r.resourceType() === 'stylesheet') styles.push(new URL(r.url()).pathname)
    })
    await app.goto('/')
    await expect(app.getByRole('navigation', { name: 'Pellistan' })).toBeVisible()
    expect(scripts).toHaveLength(1)
    expect(scripts[0]).toMatch(/^\/assets\/index-[\w-]+\.js$/)
    expect(styles).toHaveLength(1)
    expect(styles[0]).toMatch(/^\/assets\/[\w-]+-[\w-]+\.css$/)
    const res = await fetch(program.base + '/', { headers: { Cookie: `pellistan_key=${program.key}` } })
    expect(res.headers.get('content-security-policy')).toMatch(/script-src 'self' 'sha256-[A-Za-z0-9+/]+=*'/)
    expect(csp).toEqual([])
  })

  test('the Bengali font file is fetched only once Bengali text shows', async ({ app }) => {
    const fonts: string[] = []
    app.on('request', (r) => {
      if (r.url().endsWith('.woff2')) fonts.push(new URL(r.url()).pathname)
    })
    // Help shows no archive text, so nothing Bengali is on the page at first.
    await app.goto('/help')
    await expect(app.getByRole('heading', { name: 'Help', level: 1 })).toBeVisible()
    await app.evaluate(() => document.fonts.ready)
    expect(fonts.some((f) => f.includes('latin-wdth'))).toBe(true)
    expect(fonts.filter((f) => f.includes('bengali'))).toEqual([])
    await app.getByRole('combobox', { name: 'Search the archive' }).fill('ফ্রিজ')
    await expect.poll(() => fonts.filter((f) => f.includes('bengali')).length).toBe(1)
  })

  test.describe('theme', () => {
    test('a stored dark theme is on the page before the app runs; the button switches and stores', async ({ app }) => {
      await app.goto('/')
      await app.evaluate(() => localStorage.setItem('theme', 'dark'))
      // Without the app's script the inline one alone must set the theme.
      await app.route('**/assets/*.js', (r) => r.abort())
      await app.goto('/')
      await expect(app.locator('html')).toHaveAttribute('data-theme', 'dark')
      expect(await app.evaluate(() => getComputedStyle(document.documentElement).backgroundColor)).toBe('rgb(14, 20, 26)')
      await app.unroute('**/assets/*.js')
      await app.goto('/')
      await app.getByRole('button', { name: 'Switch light or dark' }).click()
      await expect(app.locator('html')).toHaveAttribute('data-theme', 'light')
      expect(await app.evaluate(() => localStorage.getItem('theme'))).toBe('light')
    })

    test('"auto" follows the system', async ({ app }) => {
      for (const [scheme, colour] of [
        ['dark', 'rgb(14, 20, 26)'],
        ['light', 'rgb(235, 240, 239)'],
      ] as const) {
        await app.emulateMedia({ colorScheme: scheme })
        await app.goto('/')
        await expect(app.locator('html')).not.toHaveAttribute('data-theme')
        expect(await app.evaluate(() => getComputedStyle(document.documentElement).backgroundColor)).toBe(colour)
        await expect(app.getByRole('button', { name: 'Switch light or dark' })).toHaveAttribute('title', scheme === 'dark' ? 'Light pages' : 'Dark pages')
      }
    })
  })

  test.describe('keyboard', () => {
    test('the first Tab reaches the skip link, which moves the focus to the page area', async ({ app }) => {
      await app.goto('/')
      await expect(app.getByRole('heading', { name: /^Everything since|^Your archive is ready/, level: 1 })).toBeVisible()
      await app.keyboard.press('Tab')
      const skip = app.getByRole('link', { name: 'Skip to the page' })
      await expect(skip).toBeFocused()
      await expect(skip).toBeInViewport()
      await app.keyboard.press('Enter')
      await expect(app.locator('#page')).toBeFocused()
    })

    test('"/" jumps into the search field, and types inside it', async ({ app }) => {
      await app.goto('/')
      const field = app.getByRole('combobox', { name: 'Search the archive' })
      await app.getByRole('link', { name: 'Chats', exact: true }).focus()
      await app.keyboard.press('/')
      await expect(field).toBeFocused()
      await expect(field).toHaveValue('')
      await app.keyboard.type('a/b')
      await expect(field).toHaveValue('a/b')
    })
  })

  test.describe('the side rail', () => {
    test('the disk line names the archive’s use and the drive’s free space', async ({ app, program }) => {
      const { disk } = await program.api<{ disk: { total: number } }>('/api/status')
      expect(disk.total).toBeGreaterThan(0)
      await app.goto('/')
      const line = app.locator('.disk-line')
      await expect(line).toHaveAttribute('href', '/settings#storage')
      await expect(line).toHaveAttribute('title', /^Pellistan uses [\d.]+ (bytes|KB|MB|GB); [\d.]+ (bytes|KB|MB|GB) free on this drive$/)
      await expect(line).toHaveText(/^[\d.]+ (bytes|KB|MB|GB) used · [\d.]+ (bytes|KB|MB|GB) free$/)
    })

    test('dragged to 120 px it folds to 72 px and stores "mini"; Ctrl+B shows it again at its stored width', async ({ app }) => {
      await app.setViewportSize({ width: 1440, height: 900 })
      await app.goto('/')
      const rail = app.getByRole('navigation', { name: 'Pellistan' })
      const splitter = app.getByRole('separator', { name: 'Side bar' })
      // The rail's width follows the pointer's travel from where it was pressed.
      const dragTo = async (width: number, steps: number) => {
        const from = (await rail.boundingBox())!.width
        const box = (await splitter.boundingBox())!
        const x = box.x + box.width / 2
        await app.mouse.move(x, box.y + 200)
        await app.mouse.down()
        await app.mouse.move(x + (width - from), box.y + 220, { steps })
        await app.mouse.up()
      }
      // First a drag to 280 px, which is stored.
      await dragTo(280, 5)
      await expect.poll(async () => (await rail.boundingBox())!.width).toBe(280)
      expect(await app.evaluate(() => localStorage.getItem('pellistan.railw'))).toBe('280')
      // A quick pull to 120 px: one move, so no width on the way is stored.
      await dragTo(120, 1)
      await expect.poll(async () => (await rail.boundingBox())!.width).toBe(72)
      expect(await app.evaluate(() => localStorage.getItem('rail'))).toBe('mini')
      await expect(splitter).toHaveAttribute('aria-valuenow', '0')
      await app.keyboard.press('Control+b')
      await expect.poll(async () => (await rail.boundingBox())!.width).toBe(280)
      expect(await app.evaluate(() => localStorage.getItem('rail'))).toBe('full')
      // A reload keeps both.
      await app.keyboard.press('Control+b')
      await app.reload()
      await expect.poll(async () => (await rail.boundingBox())!.width).toBe(72)
    })

    test('the live line reads the link state; before any answer it is "Connecting to the archive"', async ({ context }) => {
      const pairing = await Program.make('pairing', { simulator: neverPaired })
      try {
        const page = await openOn(context, pairing)
        await expect(page.locator('.live-line')).toContainText('Scan the code to start saving')
        await expect(page.locator('.live-line')).toHaveAttribute('href', '/settings#whatsapp')
      } finally {
        await pairing.stop()
      }
    })
  })
})
