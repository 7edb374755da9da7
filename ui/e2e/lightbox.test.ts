// The lightbox at the window sizes people use, with pictures of every shape:
// the whole picture and its caption are always inside the window.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { expect, onSeeded } from './harness/fixtures'
import { paths } from './harness/paths'
import { Program } from './harness/server'

const chat = 'Site photos'

const pictures = [
  { shape: '4:3', width: 1280, height: 960, file: 'IMG-20240305-WA0101.jpg', caption: 'The fridge from the front, door open' },
  { shape: '3:4', width: 960, height: 1280, file: 'IMG-20240305-WA0102.jpg', caption: 'The label on the back, taken upright' },
  { shape: 'panorama', width: 3000, height: 800, file: 'IMG-20240305-WA0103.jpg', caption: 'The whole shop floor in one picture' },
] as const

/** A chat export of the three pictures, each with its caption, sent far enough apart to be no album. */
function siteExport(): string {
  const dir = path.join(paths.out, `lightbox-export-${process.pid}`, chat)
  fs.mkdirSync(dir, { recursive: true })
  const lines = [`05/03/2024, 09:00 - Rahim Uddin created group "${chat}"`]
  pictures.forEach((p, i) => {
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=size=${p.width}x${p.height}:rate=1`, '-frames:v', '1', '-q:v', '5', path.join(dir, p.file)])
    lines.push(`05/03/2024, ${10 + i}:00 - Rahim Uddin: ${p.file} (file attached)`, p.caption)
  })
  fs.writeFileSync(path.join(dir, `WhatsApp Chat with ${chat}.txt`), lines.join('\n') + '\n')
  return dir
}

const test = onSeeded('lightbox', async (label) => {
  const p = await Program.make(label, { exports: [siteExport()] })
  await p.api('/api/chat/keep', { id: await p.chatId(chat), mode: 'full' })
  return p
})

const sizes = [
  { width: 1366, height: 768 },
  { width: 1920, height: 1080 },
  { width: 390, height: 844 },
] as const

for (const size of sizes) {
  test(`at ${size.width}×${size.height} every picture fits the window whole, with its caption under it`, async ({ app, seeded }) => {
    await app.setViewportSize(size)
    await app.goto('/chats/' + encodeURIComponent(await seeded.chatId(chat)))
    for (const p of pictures) {
      await test.step(p.shape, async () => {
        await app.locator('.msg', { hasText: p.caption }).locator('.media-tile').click()
        const box = app.getByRole('dialog')
        const picture = box.locator('.lightbox-stage img')
        await expect(box.locator('.lightbox-words')).toHaveText(p.caption)
        await expect(picture).toHaveJSProperty('naturalWidth', p.width)
        const at = await box.evaluate((d) => {
          const rect = (sel: string) => d.querySelector(sel)!.getBoundingClientRect().toJSON() as DOMRect
          const stage = d.querySelector('.lightbox-stage')!
          const pad = getComputedStyle(stage)
          return {
            img: rect('.lightbox-stage img'),
            head: rect('.lightbox-head'),
            words: rect('.lightbox-words'),
            // The room the stage leaves the picture.
            room: {
              width: stage.clientWidth - parseFloat(pad.paddingLeft) - parseFloat(pad.paddingRight),
              height: stage.clientHeight - parseFloat(pad.paddingTop) - parseFloat(pad.paddingBottom),
            },
          }
        })
        const { img, head, words, room } = at
        // Inside the window, below the head and above the caption.
        expect(img.left).toBeGreaterThanOrEqual(0)
        expect(img.right).toBeLessThanOrEqual(size.width + 0.5)
        expect(img.top).toBeGreaterThanOrEqual(head.bottom - 0.5)
        expect(img.bottom).toBeLessThanOrEqual(words.top + 0.5)
        expect(words.bottom).toBeLessThanOrEqual(size.height + 0.5)
        // Its own shape, as large as the room allows on one side.
        expect(img.width / img.height).toBeCloseTo(p.width / p.height, 1)
        const fills = Math.abs(img.width - Math.min(room.width, p.width)) < 1.5 || Math.abs(img.height - Math.min(room.height, p.height)) < 1.5
        expect(fills, `a ${Math.round(img.width)}×${Math.round(img.height)} picture in ${Math.round(room.width)}×${Math.round(room.height)} of room`).toBe(true)
        await app.keyboard.press('Escape')
        await expect(box).toHaveCount(0)
      })
    }
  })
}
