// Names and words written right to left inside the pages' English sentences:
// each keeps to itself, so the numbers and marks around it stay where the
// sentence puts them; and a message body takes its own direction.
import type { Locator, Page } from '@playwright/test'
import { writeExport } from './harness/complaint-exports'
import { expect, onSeeded } from './harness/fixtures'
import { files } from './harness/seed'
import { Program } from './harness/server'

/** A group per script: its name, the person who writes in it, and what they write last. */
const scripts = [
  { script: 'Latin', chat: 'Field team', person: 'Rahim Uddin', body: 'The fridge is cooling again', rtl: false },
  { script: 'Arabic', chat: 'فريق الصيانة', person: 'محمد علي', body: 'الثلاجة تعمل من جديد', rtl: true },
  { script: 'Hebrew', chat: 'צוות השירות', person: 'דוד כהן', body: 'המקרר עובד שוב', rtl: true },
  { script: 'Bengali', chat: 'সার্ভিস দল', person: 'রহিম উদ্দিন', body: 'ফ্রিজ আবার ঠান্ডা হচ্ছে', rtl: false },
] as const
type Script = (typeof scripts)[number]

const photo = files.album[0]

function groupLines(s: Script): string[] {
  return [
    `05/03/2024, 10:00 - ${s.person} created group "${s.chat}"`,
    `05/03/2024, 11:00 - ${s.person}: Model: WFC-3F5`,
    'Temp: -18',
    `05/03/2024, 11:01 - ${s.person}: ${photo} (file attached)`,
    `05/03/2024, 12:00 - ${s.person}: ${s.body}`,
  ]
}

async function rtlProgram(label: string): Promise<Program> {
  const exports = scripts.map((s) => writeExport('rtl-exports-1', s.chat, groupLines(s), photo))
  const p = await Program.make(label, { exports })
  await p.markChats(scripts.map((s) => ({ name: s.chat, role: 'tests' })))
  return p
}

// A copy of its own for the whole file: the sentences below change roles and bring an export in.
const test = onSeeded('rtl', rtlProgram)

/**
 * Where the name stands among the sentence's other letters, digits and marks
 * on its line: all of those written before it must lie left of it, all written
 * after it right of it (the sentences are English, left to right). Returns
 * what lies on the wrong side, empty when nothing does.
 */
function outOfPlace(sentence: Locator, name: string): Promise<string[]> {
  return sentence.evaluate((el, name) => {
    const chars: { node: Text; at: number; c: string }[] = []
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
    for (let n = walk.nextNode() as Text | null; n; n = walk.nextNode() as Text | null) {
      for (let i = 0; i < n.data.length; i++) chars.push({ node: n, at: i, c: n.data[i]! })
    }
    const text = chars.map((x) => x.c).join('')
    const start = text.indexOf(name)
    if (start < 0) return [`no “${name}” in “${text}”`]
    const box = (k: number) => {
      const r = document.createRange()
      r.setStart(chars[k]!.node, chars[k]!.at)
      r.setEnd(chars[k]!.node, chars[k]!.at + 1)
      return r.getBoundingClientRect()
    }
    const seen = (k: number) => !/[\s\u200e\u200f\u2066-\u2069]/.test(chars[k]!.c) && box(k).width > 0
    const own = Array.from({ length: name.length }, (_, i) => start + i).filter(seen).map(box)
    const line = own[0]!.top + own[0]!.height / 2
    const onLine = (r: DOMRect) => r.top <= line && r.bottom >= line
    const left = Math.min(...own.map((r) => r.left))
    const right = Math.max(...own.map((r) => r.right))
    const wrong: string[] = []
    chars.forEach((x, k) => {
      if ((k >= start && k < start + name.length) || !seen(k) || !onLine(box(k))) return
      const r = box(k)
      if (k < start && r.right > left + 0.5) wrong.push(`“${x.c}” before it drawn after`)
      if (k >= start + name.length && r.left < right - 0.5) wrong.push(`“${x.c}” after it drawn before`)
    })
    return wrong
  }, name)
}

const firstWord = (s: string) => s.split(' ')[0]!

/** The sentences: how to bring each on screen for a script, the element that holds it, and the name it carries. */
const sentences: { name: string; show: (page: Page, s: Script, seeded: Program) => Promise<Locator>; carries: (s: Script) => string }[] = [
  {
    name: 'a search result’s place: in the chat · its date and time',
    show: async (page, s) => {
      await page.goto('/search?q=WFC')
      return page.locator('.result-row', { hasText: s.chat }).locator('.result-where')
    },
    carries: (s) => s.chat,
  },
  {
    name: 'a report’s head: when · who in the chat · its photos',
    show: async (page, s) => {
      await page.goto('/tests')
      return page.locator('.tl-item .report-head', { hasText: s.chat }).filter({ hasText: 'photo' })
    },
    carries: (s) => s.chat,
  },
  {
    name: 'a group’s last message in the chat list: who: what',
    show: async (page, s) => {
      await page.goto('/chats')
      return page.locator('.chat-row', { hasText: s.chat }).locator('.chat-row-preview')
    },
    carries: (s) => firstWord(s.person),
  },
  {
    name: 'the toast of a role chosen in the chat menu',
    show: async (page, s, seeded) => {
      await page.goto('/chats')
      await page.locator('.chat-row', { hasText: s.chat }).getByRole('button', { name: 'More for ' + s.chat }).click()
      await page.getByRole('menuitemradio', { name: /^Complaints/ }).click()
      const toast = page.locator('.toast-text', { hasText: s.chat }).filter({ hasText: 'is marked complaints' })
      await expect(toast).toBeVisible()
      await seeded.api('/api/chat/role', { id: await seeded.chatId(s.chat), role: 'tests' })
      return toast
    },
    carries: (s) => s.chat,
  },
  {
    name: 'the result of a chat export brought in, in the program’s words',
    show: async (page, s) => {
      await page.goto('/settings#old-messages')
      const zone = page.getByRole('button', { name: 'Drop a WhatsApp chat export here, or click to choose it' })
      const dropped = await page.evaluateHandle(
        ({ chat, person, body }) => {
          const dt = new DataTransfer()
          // One message the archive has, so the export is known as this chat's, and one new.
          const lines = [`05/03/2024, 12:00 - ${person}: ${body}`, `13/03/2024, 09:00 - ${person}: One more reading`]
          dt.items.add(new File([lines.join('\n') + '\n'], `WhatsApp Chat with ${chat}.txt`, { type: 'text/plain' }))
          return dt
        },
        { chat: s.chat, person: s.person, body: s.body },
      )
      await zone.dispatchEvent('drop', { dataTransfer: dropped })
      const result = page.locator('.job-row', { hasText: `WhatsApp Chat with ${s.chat}.txt` }).locator('.job-main > span', { hasText: 'of them new' })
      await expect(result).toBeVisible({ timeout: 60_000 })
      return result
    },
    carries: (s) => s.chat,
  },
]

test.describe('right-to-left names inside sentences', () => {
  for (const sentence of sentences) {
    test(sentence.name, async ({ app, seeded }) => {
      await app.setViewportSize({ width: 1366, height: 768 })
      for (const s of scripts) {
        await test.step(s.script, async () => {
          const el = await sentence.show(app, s, seeded)
          await expect(el).toBeVisible()
          expect(await outOfPlace(el, sentence.carries(s)), `${s.script}: “${await el.textContent()}”`).toEqual([])
        })
      }
    })
  }
})

test('a message body takes its own direction', async ({ app, seeded }) => {
  for (const s of scripts) {
    await app.goto('/chats/' + encodeURIComponent(await seeded.chatId(s.chat)))
    const body = app.locator('.msg-text', { hasText: s.body })
    await expect(body).toBeVisible()
    expect(await body.evaluate((el) => getComputedStyle(el).direction), s.script).toBe(s.rtl ? 'rtl' : 'ltr')
  }
})
