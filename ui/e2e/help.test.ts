import { checkScreen } from './harness/check-screen'
import { expect, openOn, test } from './harness/fixtures'
import { Program } from './harness/server'

const headings = [
  'Getting started',
  'What each chat is for',
  'Complaints',
  'Your phone',
  'Backup',
  'Pellistan keeps running',
  'Privacy',
  'Something not working',
]

test.describe('the help page', () => {
  test('eight sections, through the screen check', async ({ app }) => {
    await checkScreen(app, '/help', 'help', {
      ready: async (page) => {
        await expect(page.getByRole('heading', { name: 'Help', level: 1 })).toBeVisible()
      },
    })
    await app.goto('/help')
    await expect(app.locator('.help-section > h2')).toHaveText(headings)
  })

  test('every link lands on its screen, and those with a fragment on their section', async ({ app }) => {
    const links: [string, number, string, string | null][] = [
      ['Home', 0, '/', null],
      ['Chats', 0, '/chats', null],
      ['Settings, Older messages', 0, '/settings#old-messages', 'old-messages'],
      ['Test reports', 0, '/tests', null],
      ['Other chats', 0, '/other', null],
      ['Match photos', 0, '/check', null],
      ['Settings, WhatsApp', 0, '/settings#whatsapp', 'whatsapp'],
      ['Settings, WhatsApp', 1, '/settings#whatsapp', 'whatsapp'],
      ['Settings, Backup', 0, '/settings#backup', 'backup'],
      ['Settings, About', 0, '/settings#about', 'about'],
      ['Settings, Safety', 0, '/settings#safety', 'safety'],
      ['Settings, This computer', 0, '/settings#computer', 'computer'],
    ]
    await app.goto('/help')
    expect(await app.locator('#page .help a').count()).toBe(links.length)
    for (const [name, nth, to, section] of links) {
      await test.step(`${name} (${nth + 1})`, async () => {
        await app.goto('/help')
        await app.locator('#page .help').getByRole('link', { name, exact: true }).nth(nth).click()
        const [path, hash] = to.split('#')
        // A screen may open its first item (Chats opens a chat at desktop widths).
        await expect(app).toHaveURL((u) => (u.pathname === path || (path !== '/' && u.pathname.startsWith(path + '/'))) && u.hash === (hash ? '#' + hash : ''))
        if (section) await expect(app.locator('#' + section)).toBeInViewport()
        else await expect(app.locator('#page h1')).toBeVisible()
      })
    }
  })

  test('draws the same with the program stopped', async ({ browser }) => {
    const gone = await Program.make('help-stopped')
    const context = await browser.newContext({ baseURL: gone.base })
    const page = await openOn(context, gone, '/settings')
    await expect(page.getByRole('heading', { name: 'Settings and safety' })).toBeVisible()
    await gone.stop()
    await page.getByRole('link', { name: 'Help' }).first().click()
    await expect(page.locator('.help-section > h2')).toHaveText(headings)
    await expect(page.locator('#page .help a')).toHaveCount(12)
    await context.close()
  })
})
