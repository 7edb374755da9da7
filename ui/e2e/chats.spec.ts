import fs from 'node:fs'
import path from 'node:path'
import type { Page } from '@playwright/test'
import type { ChatRow } from '../src/api/types'
import { checkScreen } from './harness/check-screen'
import { expect, openOn, test } from './harness/fixtures'
import { paths } from './harness/paths'
import { Program } from './harness/server'
import { serviceChat } from './harness/seed'

const longChat = 'Night shift'

/** A chat export of a few thousand lines over many days, with a silent day (2024-01-10) in it. */
function longExport(): string {
  const dir = path.join(paths.out, 'long-export')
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
      lines.push(`${String(day).padStart(2, '0')}/01/2024, ${String(h).padStart(2, '0')}:${String(m).padStart(2, '0')} - ${who}: line ${++n} of the night shift`)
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
        await expect(pg.getByRole('heading', { name: longChat, level: 2 })).toBeVisible()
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
