import fs from 'node:fs'
import path from 'node:path'
import type { Locator, Page } from '@playwright/test'
import type { ChatRow } from '../src/api/types'
import { checkScreen } from './harness/check-screen'
import { expect, openOn, test } from './harness/fixtures'
import { paths } from './harness/paths'
import { pairedAtOnce, Program } from './harness/server'
import { writeExport } from './harness/complaint-exports'
import { serviceChat } from './harness/seed'

const longChat = 'Night shift'

/** A chat export of a few thousand lines over many days, with a silent day (2024-01-10) in it. */
function longExport(): string {
  const dir = path.join(paths.out, 'long-export-2')
  const file = path.join(dir, `WhatsApp Chat with ${longChat}.txt`)
  if (fs.existsSync(file)) return file
  fs.mkdirSync(dir, { recursive: true })
  const people = ['Rahim Uddin', 'Karim Sheikh', 'Salma Akter', '+880 1711-000002']
  const lines: string[] = []
  let n = 0
  for (let day = 1; day <= 30; day++) {
    if (day === 10) continue
    for (let i = 0; i < 100; i++) {
      const h = 8 + Math.floor(i / 10)
      const m = (i % 10) * 5
      const who = people[(i + day) % people.length]
      // Every 97th line names the fridge, so that find has a few dozen matches.
      const words = ++n % 97 === 0 ? `line ${n}: the fridge again` : `line ${n} of the night shift`
      lines.push(`${String(day).padStart(2, '0')}/01/2024, ${String(h).padStart(2, '0')}:${String(m).padStart(2, '0')} - ${who}: ${words}`)
    }
  }
  fs.writeFileSync(file, lines.join('\n') + '\n')
  return file
}

let program: Program

async function chatId(name: string): Promise<string> {
  const chats = await program.api<ChatRow[]>('/api/chats')
  const c = chats.find((x) => x.name === name)
  if (!c) throw new Error(`no chat ${name}`)
  return c.id
}

test.describe.configure({ mode: 'serial' })

test.beforeAll(async ({ seed }) => {
  program = await Program.make('chats', { exports: [...seed.exports, longExport()] })
  for (const name of [serviceChat, longChat]) await program.api('/api/chat/keep', { id: await chatId(name), mode: 'full' })
})

test.afterAll(async () => {
  await program?.stop()
})

async function open(page: Page, address: string): Promise<Page> {
  return openOn(page.context(), program, address)
}

const chatAddress = (id: string, query = '') => program.base + '/chats/' + encodeURIComponent(id) + query

test.describe('the chats screen', () => {
  test('the list and an open chat pass the shared screen check', async ({ page }) => {
    const p = await open(page, '/chats')
    const id = await chatId(longChat)
    await checkScreen(p, chatAddress(id), 'chat-open', {
      ready: async (pg) => {
        // The chat's name heads the page on a phone, where the list and its heading are hidden.
        const phone = (pg.viewportSize()?.width ?? 0) <= 760
        await expect(pg.getByRole('heading', { name: longChat, level: phone ? 1 : 2 })).toBeVisible()
        await expect(pg.locator('.msg').first()).toBeVisible()
      },
    })
    await checkScreen(p, program.base + '/chats', 'chat-list', {
      ready: async (pg) => {
        await expect(pg.locator('.chat-row').first()).toBeVisible()
      },
    })
  })
})

const transcript = (p: Page) => p.locator('.transcript')

async function openLong(page: Page, query = ''): Promise<Page> {
  const p = await open(page, '/')
  await p.goto(chatAddress(await chatId(longChat), query))
  await expect(p.locator('.msg').first()).toBeVisible()
  return p
}

test.describe('opening and the layout', () => {
  test('a wide window opens the first chat in place of /chats; a phone keeps the list', async ({ page }) => {
    const p = await open(page, '/')
    const before = await p.evaluate(() => history.length)
    await p.getByRole('link', { name: 'Chats' }).first().click()
    await expect(p).toHaveURL(/\/chats\/.+/)
    expect(await p.evaluate(() => history.length)).toBe(before + 1)
    await p.setViewportSize({ width: 390, height: 844 })
    await p.goto(program.base + '/chats')
    await expect(p.locator('.chat-row').first()).toBeVisible()
    await expect(p).toHaveURL(/\/chats$/)
  })

  test('dragging the splitter below 180 px folds the list into focus mode; the stored width stays; Escape comes back', async ({ page }) => {
    const p = await openLong(page)
    await p.evaluate(() => localStorage.setItem('pellistan.listw', '320'))
    await p.reload()
    await expect(p.locator('.chat-list')).toBeVisible()
    const handle = p.getByRole('separator', { name: 'Chat list' })
    const box = (await handle.boundingBox())!
    await p.mouse.move(box.x + box.width / 2, box.y + 200)
    await p.mouse.down()
    await p.mouse.move(box.x - 200, box.y + 200)
    await p.mouse.up()
    await expect(p.locator('.chats.focus')).toHaveCount(1)
    await expect(p.locator('.chat-list')).toBeHidden()
    expect(await p.evaluate(() => [localStorage.getItem('pellistan.focus'), localStorage.getItem('pellistan.listw')])).toEqual(['1', '320'])
    await transcript(p).focus()
    await p.keyboard.press('Escape')
    await expect(p.locator('.chat-list')).toBeVisible()
    expect(await p.evaluate(() => localStorage.getItem('pellistan.focus'))).toBe('0')
  })
})

test.describe('the chat menu', () => {
  test('a chat set to ignore shows no tag and has Other checked; pinning reorders without a toast', async ({ page }) => {
    const id = await chatId(serviceChat)
    await program.api('/api/chat/role', { id, role: 'ignore' })
    const p = await open(page, '/chats')
    const row = p.locator('.chat-row', { hasText: serviceChat })
    await expect(row).toBeVisible()
    await expect(row.locator('.role-tag')).toHaveCount(0)
    await row.getByRole('button', { name: 'More for ' + serviceChat }).click()
    const menu = p.getByRole('menu', { name: 'More for ' + serviceChat })
    await expect(menu.getByRole('menuitemradio', { name: /^Other/ })).toHaveAttribute('aria-checked', 'true')
    await menu.getByRole('menuitem', { name: 'Pin to the top' }).click()
    await expect(p.locator('.chat-row').first()).toContainText(serviceChat)
    await expect(p.locator('.chat-row').first().getByRole('img', { name: 'Pinned' })).toBeVisible()
    await expect(p.locator('.toast')).toHaveCount(0)
    await program.api('/api/chat/pin', { id, on: false })
  })

  test('a right click opens the menu inside the window at its edges, and a role change says so', async ({ page }) => {
    const p = await open(page, '/chats')
    const row = p.locator('.chat-row', { hasText: longChat })
    const rb = (await row.boundingBox())!
    await row.click({ button: 'right', position: { x: 10, y: rb.height / 2 } })
    const menu = p.getByRole('menu')
    const mb = (await menu.boundingBox())!
    expect(mb.x).toBeGreaterThanOrEqual(8)
    expect(mb.x + mb.width).toBeLessThanOrEqual(1280)
    await expect(menu.getByRole('menuitem').first()).toBeFocused()
    await menu.getByRole('menuitemradio', { name: /^Complaints/ }).click()
    await expect(p.getByText(`“${longChat}” is marked complaints. Its complaint forms are counted on Complaints.`)).toBeVisible()
    await expect(row.locator('.role-tag')).toHaveText('Complaints')
    await program.api('/api/chat/role', { id: await chatId(longChat), role: '' })
  })
})

test.describe('the message view', () => {
  test('a silent day opens at the next day, and after the last message at the last page, each with its toast', async ({ page }) => {
    const p = await openLong(page, '?at=' + new Date('2024-01-10T00:00:00+06:00').getTime())
    await expect(p.getByText('Nothing was said on 10 January 2024. This is the next day with messages, 11 January 2024.')).toBeVisible()
    await expect(p.locator('.msg.found')).toContainText('line 901 of the night shift')
    await p.goto(chatAddress(await chatId(longChat), '?at=' + new Date('2024-03-01T00:00:00+06:00').getTime()))
    await expect(p.getByText('Nothing was said on or after 1 March 2024. These are the last messages.')).toBeVisible()
    await expect(p.locator('.msg').last()).toContainText('line 2900')
  })

  test('an unknown message in the address says so', async ({ page }) => {
    const p = await open(page, '/')
    await p.goto(chatAddress(await chatId(longChat), '?m=99999999'))
    await expect(p.getByRole('alert').filter({ hasText: "That message isn't in the archive." })).toBeVisible()
  })

  test('scrolling up loads one older page and the reader’s place stays', async ({ page }) => {
    const p = await openLong(page)
    const older: string[] = []
    p.on('request', (r) => r.url().includes('/api/chat/messages') && r.url().includes('before=') && older.push(r.url()))
    await transcript(p).evaluate((el) => (el.scrollTop = 300))
    // The row to hold is one drawn for the new position.
    const anchor = await transcript(p).evaluate(async (el) => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
      const top = el.getBoundingClientRect().top
      const row = [...el.querySelectorAll<HTMLElement>('.msg')].find((r) => r.getBoundingClientRect().bottom > top + 40)!
      return { id: row.dataset.id!, y: row.getBoundingClientRect().top }
    })
    await expect.poll(() => older.length).toBe(1)
    await expect(p.locator('.transcript-edge.top')).toBeVisible()
    await expect
      .poll(async () => Math.abs((await p.locator(`.msg[data-id="${anchor.id}"]`).boundingBox())!.y - anchor.y))
      .toBeLessThanOrEqual(1)
    expect(older).toHaveLength(1)
  })

  test('find counts from the newest, Enter goes older and wraps', async ({ page }) => {
    const p = await openLong(page)
    await p.getByRole('button', { name: 'Find' }).click()
    await p.getByRole('searchbox', { name: 'Find in this chat' }).fill('fridge')
    const count = p.locator('.find-count')
    await expect(count).toHaveText('1 of 29')
    await expect(p.locator('.msg.found')).toContainText('line 2813: the fridge again')
    await p.keyboard.press('Enter')
    await expect(count).toHaveText('2 of 29')
    await expect(p.locator('.msg.found')).toContainText('line 2716: the fridge again')
    await p.keyboard.press('Shift+Enter')
    await p.keyboard.press('Shift+Enter')
    await expect(count).toHaveText('29 of 29')
    await expect(p.locator('.msg.found')).toContainText('line 97: the fridge again')
    await p.keyboard.press('Escape')
    await expect(p.getByRole('searchbox', { name: 'Find in this chat' })).toHaveCount(0)
  })

  test('the sender filter and “Only photos and files” reload, and “Show everything” clears them', async ({ page }) => {
    const p = await openLong(page)
    const salma = await p.locator('option', { hasText: 'Only Salma Akter' }).getAttribute('value')
    await p.getByRole('combobox', { name: 'Show messages from' }).selectOption(salma!)
    await expect(p.locator('.msg .person-name').first()).toHaveText('Salma Akter')
    await expect(p.locator('.msg .person-name').filter({ hasNotText: 'Salma Akter' })).toHaveCount(0)
    await p.getByRole('button', { name: 'Only photos and files' }).click()
    await expect(p.getByRole('heading', { name: 'Nothing matches here' })).toBeVisible()
    await p.getByRole('button', { name: 'Show everything' }).click()
    await expect(p.locator('.msg').last()).toContainText('line 2900')
    await expect(p.getByRole('combobox', { name: 'Show messages from' })).toHaveValue('')
  })

  test('“Copy the text” puts the words on the clipboard', async ({ page, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'])
    const p = await openLong(page)
    const row = p.locator('.msg').last()
    await row.hover()
    await row.getByRole('button', { name: 'Copy the text' }).click()
    await expect.poll(() => p.evaluate(() => navigator.clipboard.readText())).toBe('line 2900 of the night shift')
  })

  test('details and the information panel pass the screen check', async ({ page }) => {
    const p = await openLong(page)
    const id = await chatId(longChat)
    await checkScreen(p, chatAddress(id, '?about=1'), 'chat-about', {
      ready: async (pg) => {
        await expect(pg.getByRole('complementary', { name: 'About this chat' })).toBeVisible()
        await expect(pg.getByText(/^2,?900 text messages\.$/)).toBeVisible()
      },
    })
  })
})

test.describe('save a copy', () => {
  test('the chat’s Save link downloads a zip, and the spreadsheet a CSV', async ({ page }) => {
    const p = await openLong(page)
    await p.getByRole('button', { name: 'Save a copy' }).click()
    const dialog = p.getByRole('dialog', { name: 'Save a copy of ' + longChat })
    await expect(dialog.getByRole('radio', { name: /A page you can open anywhere/ })).toBeFocused()
    let wait = p.waitForEvent('download')
    await dialog.getByRole('link', { name: 'Save' }).click()
    const zip = await wait
    const zipBytes = fs.readFileSync(await zip.path())
    expect(zipBytes.subarray(0, 2).toString()).toBe('PK')
    await expect(dialog).toBeHidden()
    await p.getByRole('button', { name: 'Save a copy' }).click()
    await p.getByRole('radio', { name: /A spreadsheet/ }).check()
    wait = p.waitForEvent('download')
    await p.getByRole('link', { name: 'Save' }).click()
    const csv = await wait
    expect(csv.suggestedFilename()).toMatch(/\.csv$/)
    expect(fs.readFileSync(await csv.path(), 'utf8')).toContain('line 2900 of the night shift')
  })
})

// A chat seen live from the phone: a question and a reply to it, so that its
// messages have a reply thread to follow. Made once, for the rows that need it.
const threadChat = '15550002222@s.whatsapp.net'
let threadProgram: Promise<Program> | null = null

function liveText(id: string, at: string, message: object) {
  return {
    after_ms: 0,
    event: {
      type: 'message',
      info: { Chat: threadChat, Sender: threadChat, IsFromMe: false, IsGroup: false, ID: id, PushName: 'Asha', Timestamp: new Date(at).getTime() },
      message,
    },
  }
}

async function makeThreadProgram(): Promise<Program> {
  const live = await Program.make('chats-thread', {
    simulator: [
      ...pairedAtOnce,
      liveText('3EB0ROOT1', '2024-02-01T10:00:00+06:00', { conversation: 'Is the fridge at Mirpur cooling again?' }),
      liveText('3EB0REPLY1', '2024-02-01T10:05:00+06:00', {
        extendedTextMessage: {
          text: 'Yes, since this morning',
          contextInfo: { stanzaID: '3EB0ROOT1', participant: threadChat, quotedMessage: { conversation: 'Is the fridge at Mirpur cooling again?' } },
        },
      }),
    ],
  })
  // The phone's messages come once it has paired; then the chat is tracked, to show them.
  await expect.poll(async () => (await live.api<ChatRow[]>('/api/chats')).some((c) => c.id === threadChat)).toBe(true)
  await live.api('/api/chat/keep', { id: threadChat, mode: 'full' })
  return live
}

async function openThreadChat(page: Page): Promise<Page> {
  threadProgram ??= makeThreadProgram()
  const p = await openOn(page.context(), await threadProgram, '/chats/' + encodeURIComponent(threadChat))
  await expect(p.locator('.msg')).toHaveCount(2)
  return p
}

test.afterAll(async () => {
  await (await threadProgram)?.stop()
})

test.describe('the keyboard', () => {
  // Each side panel: opened from its control with Enter, closed by Escape or by
  // its Close button, and the focus back on the control that opened it (for
  // the thread followed from a message's details, on what opened the details).
  type Opened = { p: Page; opener: Locator }
  const enter = async (p: Page, control: Locator) => {
    await control.focus()
    await p.keyboard.press('Enter')
  }
  /** Opens a chat and presses Enter on the opener. */
  const openedBy = (openChat: (page: Page) => Promise<Page>, control: (p: Page) => Locator) => async (page: Page): Promise<Opened> => {
    const p = await openChat(page)
    const opener = control(p)
    await enter(p, opener)
    return { p, opener }
  }
  const panels: { name: string; panel: string; open: (page: Page) => Promise<Opened> }[] = [
    { name: 'about the chat', panel: 'About this chat', open: openedBy(openLong, (p) => p.getByRole('button', { name: 'About', exact: true })) },
    { name: 'about a message', panel: 'About this message', open: openedBy(openLong, (p) => p.locator('.msg .msg-time').last()) },
    {
      name: 'a message’s reply thread',
      panel: 'Reply thread',
      open: openedBy(openThreadChat, (p) => p.locator('.msg').first().getByRole('button', { name: 'Follow the reply thread' })),
    },
    {
      name: 'the reply thread from a message’s details',
      panel: 'Reply thread',
      open: async (page) => {
        const p = await openThreadChat(page)
        const opener = p.locator('.msg .msg-time').last()
        await enter(p, opener)
        const details = p.getByRole('complementary', { name: 'About this message' })
        await expect(details.getByRole('heading', { name: 'About this message' })).toBeFocused()
        await enter(p, details.getByRole('button', { name: 'Follow the reply thread' }))
        await expect(details).toBeHidden()
        return { p, opener }
      },
    },
  ]
  for (const row of panels) {
    for (const close of ['Escape', 'the Close button'] as const) {
      test(`${row.name}: ${close} closes the panel and the focus goes back`, async ({ page }) => {
        const { p, opener } = await row.open(page)
        const panel = p.getByRole('complementary', { name: row.panel })
        await expect(panel).toBeVisible()
        await expect(panel.getByRole('heading', { name: row.panel })).toBeFocused()
        if (close === 'Escape') await p.keyboard.press('Escape')
        else await panel.getByRole('button', { name: 'Close' }).click()
        await expect(panel).toBeHidden()
        await expect(opener).toBeFocused()
      })
    }
  }

  // Each dialog and bar of the open chat, opened from its control with Enter:
  // the focus goes into it, a modal one keeps Tab inside, and closed by
  // Escape or by its own button it gives the focus back to that control.
  const openChat = (name: string) => async (page: Page) => {
    const p = await open(page, '/')
    await p.goto(chatAddress(await chatId(name)))
    await expect(p.locator('.msg').first()).toBeVisible()
    return p
  }
  const dialogs: {
    name: string
    chat: string
    opener: (p: Page) => Locator
    inside: (p: Page) => Locator
    modal: boolean
    closers: ('Escape' | string)[]
    /** What stands over the dialog as it opens, closed first. */
    over?: (p: Page) => Promise<void>
  }[] = [
    {
      name: 'Save a copy',
      chat: longChat,
      opener: (p) => p.getByRole('button', { name: 'Save a copy' }),
      inside: (p) => p.getByRole('dialog', { name: 'Save a copy of ' + longChat }),
      modal: true,
      closers: ['Escape', 'Cancel', 'Close'],
    },
    {
      name: 'Go to day',
      chat: longChat,
      opener: (p) => p.getByRole('button', { name: 'Go to day' }),
      inside: (p) => p.getByRole('dialog', { name: 'Go to a day' }),
      modal: true,
      closers: ['Escape', 'Latest'],
      // The browser's own date picker opens with the box, over the dialog; Escape closes it alone.
      over: async (p) => {
        await p.keyboard.press('Escape')
        await expect(p.getByRole('dialog', { name: 'Go to a day' })).toBeVisible()
      },
    },
    {
      name: 'Find',
      chat: longChat,
      opener: (p) => p.getByRole('button', { name: 'Find', exact: true }),
      inside: (p) => p.getByRole('search').filter({ has: p.getByRole('searchbox', { name: 'Find in this chat' }) }),
      modal: false,
      closers: ['Escape', 'Close find'],
    },
    {
      name: 'the lightbox',
      chat: serviceChat,
      // The newest tile, in view as the chat opens at its end.
      opener: (p) => p.locator('.transcript .media-tile').last(),
      inside: (p) => p.getByRole('dialog'),
      modal: true,
      closers: ['Escape', 'Close'],
    },
  ]
  const focusInside = (box: Locator) => box.evaluate((el) => el.contains(document.activeElement))
  for (const row of dialogs) {
    for (const close of row.closers) {
      test(`${row.name}: the focus goes in${row.modal ? ', Tab keeps it there' : ''}, and ${close} gives it back`, async ({ page }) => {
        const p = await openChat(row.chat)(page)
        const opener = row.opener(p)
        await opener.focus()
        await p.keyboard.press('Enter')
        const box = row.inside(p)
        await expect(box).toBeVisible()
        await expect.poll(() => focusInside(box)).toBe(true)
        await row.over?.(p)
        if (row.modal) {
          for (const key of ['Tab', 'Shift+Tab']) {
            for (let i = 0; i < 12; i++) {
              await p.keyboard.press(key)
              expect(await focusInside(box), `${key} ×${i + 1} stays inside`).toBe(true)
            }
          }
        }
        if (close === 'Escape') await p.keyboard.press('Escape')
        else {
          await box.getByRole('button', { name: close, exact: true }).focus()
          await p.keyboard.press('Enter')
        }
        await expect(box).toBeHidden()
        await expect(opener).toBeFocused()
      })
    }
  }

  test('the chat list is one Tab stop: the arrows move in it, Enter opens, the menu key opens its menu', async ({ page }) => {
    const p = await open(page, '/chats')
    await p.setViewportSize({ width: 1366, height: 768 })
    const list = p.getByRole('region', { name: 'Chat list' })
    const links = list.locator('.chat-row-link')
    await expect(links.first()).toBeVisible()
    const n = await links.count()
    expect(n).toBeGreaterThanOrEqual(3)
    // One row holds the stop; the ⋯ buttons are reached through the menu key, not Tab.
    await expect(list.locator('.chat-row-link[tabindex="0"]')).toHaveCount(1)
    await expect(list.locator('.chat-row-more[tabindex="-1"]')).toHaveCount(n)
    await list.locator('.chat-row-link[tabindex="0"]').focus()
    const focusedChat = () => p.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.chat ?? '')
    const ids = await links.evaluateAll((ls) => ls.map((l) => (l as HTMLElement).dataset.chat ?? ''))
    const start = ids.indexOf(await focusedChat())
    const keys: [string, number][] = [
      ['ArrowDown', Math.min(n - 1, start + 1)],
      ['ArrowUp', start],
      ['End', n - 1],
      ['Home', 0],
      ['ArrowUp', 0],
      ['ArrowDown', 1],
    ]
    for (const [key, want] of keys) {
      await p.keyboard.press(key)
      await expect.poll(focusedChat, { message: key }).toBe(ids[want])
      await expect(list.locator('.chat-row-link[tabindex="0"]')).toHaveCount(1)
    }
    // Tab leaves the list at once.
    await p.keyboard.press('Shift+Tab')
    expect(await focusedChat()).toBe('')
    await list.locator('.chat-row-link[tabindex="0"]').focus()
    await p.keyboard.press('ContextMenu')
    const menu = p.getByRole('menu')
    await expect(menu).toBeVisible()
    await expect(menu.getByRole('menuitem').first()).toBeFocused()
    await p.keyboard.press('Escape')
    await expect(menu).toBeHidden()
    await expect.poll(focusedChat).toBe(ids[1])
    await p.keyboard.press('Enter')
    await expect(p).toHaveURL(new RegExp('/chats/' + encodeURIComponent(ids[1]!).replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$'))
  })
})

// Sixty chats seen live, a message each: more than the list draws at once.
const manyChats = 60
const liveChat = (i: number) => `88017${String(i).padStart(8, '0')}@s.whatsapp.net`

async function makeManyChats(): Promise<Program> {
  const events = Array.from({ length: manyChats }, (_, i) => ({
    after_ms: 0,
    event: {
      type: 'message',
      info: { Chat: liveChat(i), Sender: liveChat(i), IsFromMe: false, IsGroup: false, ID: `3EB0MANY${i}`, PushName: `Caller ${i + 1}`, Timestamp: new Date('2024-02-01T10:00:00+06:00').getTime() + i * 60_000 },
      message: { conversation: `Hello from caller ${i + 1}` },
    },
  }))
  const p = await Program.make('chats-many', { simulator: [...pairedAtOnce, ...events] })
  await expect.poll(async () => (await p.api<ChatRow[]>('/api/chats')).length, { timeout: 60_000 }).toBe(manyChats)
  return p
}

test.describe('a chat list longer than the window', () => {
  let many: Program
  test.beforeAll(async () => {
    many = await makeManyChats()
  })
  test.afterAll(async () => {
    await many?.stop()
  })

  const scrollListToEnd = async (p: Page) => {
    const body = p.locator('.chat-list-body')
    if (!(await body.isVisible())) return
    await body.evaluate((el) => el.scrollTo({ top: el.scrollHeight }))
    await expect(p.locator('.chat-row-link[aria-current="page"]')).toHaveCount(0)
  }

  test('with the open chat scrolled out of the list, Tab still reaches the list, once', async ({ page }) => {
    const chats = await many.api<ChatRow[]>('/api/chats')
    const p = await openOn(page.context(), many, '/chats/' + encodeURIComponent(chats[0]!.id))
    await p.setViewportSize({ width: 1366, height: 768 })
    await expect(p.locator('.chat-row-link[aria-current="page"]')).toBeVisible()
    await scrollListToEnd(p)
    const list = p.getByRole('region', { name: 'Chat list' })
    await expect(list.locator('.chat-row-link[tabindex="0"]')).toHaveCount(1)
    // From the control before the rows, one Tab lands on a row in view, the next leaves the list.
    await list.locator('.segmented button').last().focus()
    await p.keyboard.press('Tab')
    const stop = list.locator('.chat-row-link:focus')
    await expect(stop).toBeInViewport()
    await p.keyboard.press('ArrowDown')
    await expect(list.locator('.chat-row-link:focus')).toHaveCount(1)
    await p.keyboard.press('Tab')
    await expect(list.locator('.chat-row-link:focus')).toHaveCount(0)
  })

  test('the screen with the open chat scrolled out of the list passes the shared screen check', async ({ page }) => {
    const chats = await many.api<ChatRow[]>('/api/chats')
    const p = await openOn(page.context(), many, '/')
    await checkScreen(p, many.base + '/chats/' + encodeURIComponent(chats[0]!.id), 'chat-list-scrolled', {
      ready: async (pg) => {
        await expect(pg.locator('.chat-head-name')).toHaveText(chats[0]!.name)
        await scrollListToEnd(pg)
      },
    })
  })
})

// Deleted messages: one the archive saw before its sender deleted it for
// everyone (live: the message, then its revoke), and one it never saw (a chat
// export's "This message was deleted").
test.describe('deleted messages', () => {
  const liveChatId = '15550003333@s.whatsapp.net'
  const exportChat = 'Deleted before'
  let deleted: Program
  test.beforeAll(async () => {
    const info = (id: string, at: string) => ({ Chat: liveChatId, Sender: liveChatId, IsFromMe: false, IsGroup: false, ID: id, PushName: 'Asha', Timestamp: new Date(at).getTime() })
    deleted = await Program.make('chats-deleted', {
      exports: [writeExport('deleted-exports-1', exportChat, ['05/03/2024, 10:00 - Rahim Uddin: Good morning', '05/03/2024, 10:01 - Rahim Uddin: This message was deleted'])],
      simulator: [
        ...pairedAtOnce,
        { after_ms: 0, event: { type: 'message', info: info('3EB0KEPT1', '2024-02-01T10:00:00+06:00'), message: { conversation: 'The price is 12,000 taka' } } },
        {
          after_ms: 0,
          event: { type: 'message', info: info('3EB0REVOKE1', '2024-02-01T10:02:00+06:00'), message: { protocolMessage: { key: { remoteJID: liveChatId, fromMe: false, id: '3EB0KEPT1' }, type: 'REVOKE' } } },
        },
      ],
    })
    await expect.poll(async () => (await deleted.api<ChatRow[]>('/api/chats')).some((c) => c.id === liveChatId)).toBe(true)
    for (const id of [liveChatId, await deleted.chatId(exportChat)]) await deleted.api('/api/chat/keep', { id, mode: 'full' })
  })
  test.afterAll(async () => {
    await deleted?.stop()
  })

  const rows = [
    { label: 'seen, then deleted for everyone: the archive kept it', chat: () => liveChatId, shows: 'The price is 12,000 taka', kept: true },
    { label: 'deleted before the archive saw it: nothing was kept', chat: () => deleted.chatId(exportChat), shows: 'This message was deleted before the archive saw it.', kept: false },
  ]
  for (const row of rows) {
    test(row.label, async ({ page }) => {
      const p = await openOn(page.context(), deleted, '/chats/' + encodeURIComponent(await row.chat()))
      const msg = p.locator('.msg.deleted', { hasText: row.shows })
      await expect(msg).toBeVisible()
      const note = msg.locator('.msg-note', { hasText: 'Deleted for everyone' })
      if (row.kept) await expect(note).toHaveText(/^\s*Deleted for everyone on \d+ \w+ \d{4} at \d\d:\d\d\. The archive kept it\.$/)
      else await expect(note).toHaveCount(0)
      await expect(msg.getByText('The archive kept it')).toHaveCount(row.kept ? 1 : 0)
    })
  }
})
