// The seeded files every worker's archive is made from: chat exports written at
// test time (English and Bengali lines, photos of barcodes, a voice note, a
// document, short and long videos, a broken file).
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { paths } from './paths'

/** The unit barcode printed on the seeded photo and shown from 4 s in the long video. */
export const photoCode = '4711002AB1234'
export const videoCode = '4711002CD5678'

export const serviceChat = 'Service team'
export const bengaliChat = 'দোকান'

export const files = {
  album: Array.from({ length: 7 }, (_, i) => `IMG-20240305-WA00${10 + i}.jpg`),
  codePhoto: 'IMG-20240305-WA0020.jpg',
  missingPhoto: 'IMG-20240305-WA0021.jpg',
  voice: 'PTT-20240305-WA0022.opus',
  document: 'Warranty card.pdf',
  clip1s: 'VID-20240305-WA0030.mp4',
  clip03s: 'VID-20240305-WA0031.mp4',
  clip30s: 'VID-20240305-WA0032.mp4',
  broken: 'VID-20240305-WA0033.mp4',
} as const

function ffmpeg(args: string[]) {
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', ...args], { stdio: 'inherit' })
}

function barcodePGM(text: string, to: string) {
  execFileSync(paths.barcodeTool, ['code128', text, to], { stdio: 'inherit' })
}

export function sha256(file: string): string {
  return createHash('sha256').update(fs.readFileSync(file)).digest('hex')
}

/** The service chat's export: an Android-style text and the files it names, but one. */
function serviceExport(dir: string, work: string) {
  fs.mkdirSync(dir, { recursive: true })
  const plain = path.join(work, 'plain.pgm')
  // A photo per album member, each a different shade so that none are the same file.
  files.album.forEach((name, i) => {
    ffmpeg(['-f', 'lavfi', '-i', `color=c=0x${(0x305070 + i * 0x101010).toString(16)}:s=640x480:d=1`, '-frames:v', '1', '-q:v', '4', path.join(dir, name)])
  })
  barcodePGM(photoCode, plain)
  ffmpeg(['-i', plain, '-q:v', '3', path.join(dir, files.codePhoto)])
  ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:duration=3', '-c:a', 'libopus', '-b:a', '24k', path.join(dir, files.voice)])
  fs.writeFileSync(path.join(dir, files.document), '%PDF-1.4\n% warranty card\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n')
  const video = (name: string, seconds: number, extra: string[] = []) =>
    ffmpeg([
      '-f', 'lavfi', '-i', `testsrc=size=640x360:rate=10:duration=${seconds}`,
      ...extra,
      '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-t', String(seconds),
      path.join(dir, name),
    ])
  video(files.clip1s, 1)
  video(files.clip03s, 0.3)
  const code = path.join(work, 'video-code.pgm')
  barcodePGM(videoCode, code)
  ffmpeg([
    '-f', 'lavfi', '-i', 'color=c=gray:size=960x540:rate=10:duration=30',
    '-loop', '1', '-i', code,
    '-filter_complex', "[0][1]overlay=0:0:enable='gte(t,4)'",
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-t', '30',
    path.join(dir, files.clip30s),
  ])
  fs.writeFileSync(path.join(dir, files.broken), Buffer.from('this is not a video at all, only some words'.repeat(40)))

  const lines = [
    '05/03/2024, 09:58 - Messages and calls are end-to-end encrypted. Tap to learn more.',
    '05/03/2024, 09:59 - Rahim Uddin created group "Service team"',
    '05/03/2024, 10:00 - Rahim Uddin: Good morning, the fridge at Mirpur is not cooling',
    '05/03/2024, 10:01 - Karim Sheikh: I will check the compressor today',
    ...files.album.map((f) => `05/03/2024, 10:02 - Karim Sheikh: ${f} (file attached)`),
    `05/03/2024, 10:05 - Karim Sheikh: ${files.codePhoto} (file attached)`,
    'Label of the unit',
    `05/03/2024, 10:06 - Rahim Uddin: ${files.missingPhoto} (file attached)`,
    `05/03/2024, 10:07 - Karim Sheikh: ${files.voice} (file attached)`,
    `05/03/2024, 10:08 - Rahim Uddin: ${files.document} (file attached)`,
    `05/03/2024, 10:09 - Karim Sheikh: ${files.clip1s} (file attached)`,
    `05/03/2024, 10:10 - Karim Sheikh: ${files.clip03s} (file attached)`,
    `05/03/2024, 10:11 - Karim Sheikh: ${files.clip30s} (file attached)`,
    `05/03/2024, 10:12 - Karim Sheikh: ${files.broken} (file attached)`,
    '05/03/2024, 10:13 - Rahim Uddin: Please call @8801711000001 about the compressor',
    '06/03/2024, 11:00 - Rahim Uddin: The compressor was replaced, fridge cooling again',
  ]
  fs.writeFileSync(path.join(dir, `WhatsApp Chat with ${serviceChat}.txt`), lines.join('\n') + '\n')
}

/** A Bengali chat, text only. */
function bengaliExport(dir: string) {
  fs.mkdirSync(dir, { recursive: true })
  const lines = [
    '07/03/2024, 09:00 - রহিম: সবাইকে শুভেচ্ছা',
    '07/03/2024, 09:05 - করিম: ফ্রিজ ঠান্ডা হচ্ছে না',
    '07/03/2024, 09:10 - রহিম: ঠিক আছে, আমি দেখছি',
  ]
  fs.writeFileSync(path.join(dir, `WhatsApp Chat with ${bengaliChat}.txt`), lines.join('\n') + '\n')
}

/**
 * A second archive's exports, for the long lists and the questions: a chat of
 * photos over two months and the linker's unsure pairs, and a stock list naming
 * hundreds of unit barcodes. Everyone in them is known by export name only.
 */
export const rich = {
  fieldChat: 'Field visits',
  stockChat: 'Stock list',
  /** Photos on the wall: February first (newest), then January. */
  february: 100,
  january: 150,
  /** Unit barcodes the stock list names, one a message. */
  stockCodes: 320,
  /** The barcode written in the album's question text. */
  albumCode: '4711009EF0001',
  albumSender: 'Shapla Begum',
  albumSize: 16,
  /** Single photos each followed 7 minutes later by a text of the same sender. */
  singles: 5,
  singleSender: 'Tariq Rahman',
  /** A photo whose text comes 25 minutes and 22 captioned photos later. */
  farSender: 'Jamal Hossain',
  farText: 'All of these are from the Gulshan visit',
  between: 22,
} as const

export const stockCode = (i: number) => `4711003AA${String(i + 1).padStart(4, '0')}`

const two = (n: number) => String(n).padStart(2, '0')

/** Distinct little pictures (a numbered test picture each), named as WhatsApp names them. */
function pictures(dir: string, work: string, names: string[]) {
  const frames = path.join(work, 'frames')
  fs.mkdirSync(frames, { recursive: true })
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=1', '-frames:v', String(names.length), '-q:v', '6', path.join(frames, 'f%04d.jpg')])
  names.forEach((name, i) => fs.renameSync(path.join(frames, `f${String(i + 1).padStart(4, '0')}.jpg`), path.join(dir, name)))
  fs.rmSync(frames, { recursive: true, force: true })
}

function fieldExport(dir: string, work: string) {
  fs.mkdirSync(dir, { recursive: true })
  const lines: string[] = ['01/01/2024, 08:00 - Nasima Akter created group "Field visits"']
  const names: string[] = []
  let serial = 0
  const photo = (day: string) => `IMG-${day}-WA${String(++serial).padStart(4, '0')}.jpg`
  // The wall: one photo every few hours, senders taking turns so none form an album.
  const wall = (month: number, n: number) => {
    for (let i = 0; i < n; i++) {
      const day = 1 + Math.floor(i / 6)
      const hour = 8 + (i % 6) * 2
      const name = photo(`2024${two(month)}${two(day)}`)
      names.push(name)
      lines.push(`${two(day)}/${two(month)}/2024, ${two(hour)}:${two(i % 60)} - ${i % 2 ? 'Nasima Akter' : 'Munni Das'}: ${name} (file attached)`)
    }
  }
  wall(1, rich.january)
  wall(2, rich.february)
  // An album of 16 and, 8 minutes later, a text naming a unit.
  for (let i = 0; i < rich.albumSize; i++) {
    const name = photo('20240402')
    names.push(name)
    lines.push(`02/04/2024, 09:00 - ${rich.albumSender}: ${name} (file attached)`)
  }
  lines.push(`02/04/2024, 09:08 - ${rich.albumSender}: Fridge at Uttara is not cooling, unit ${rich.albumCode}`)
  // Single photos with a text 7 minutes later.
  for (let i = 0; i < rich.singles; i++) {
    const name = photo('20240403')
    names.push(name)
    lines.push(`03/04/2024, ${two(9 + i)}:00 - ${rich.singleSender}: ${name} (file attached)`)
    lines.push(`03/04/2024, ${two(9 + i)}:07 - ${rich.singleSender}: Panel ${i + 1} after cleaning`)
  }
  // One photo, then captioned photos that never came with the export, then the text.
  const far = photo('20240404')
  names.push(far)
  lines.push(`04/04/2024, 10:00 - ${rich.farSender}: ${far} (file attached)`)
  for (let i = 0; i < rich.between; i++) {
    lines.push(`04/04/2024, 10:${two(1 + i)} - ${rich.farSender}: ${photo('20240404')} (file attached)`, `Shelf ${i + 1}`)
  }
  lines.push(`04/04/2024, 10:25 - ${rich.farSender}: ${rich.farText}`)
  pictures(dir, work, names)
  fs.writeFileSync(path.join(dir, `WhatsApp Chat with ${rich.fieldChat}.txt`), lines.join('\n') + '\n')
}

function stockExport(dir: string) {
  fs.mkdirSync(dir, { recursive: true })
  const lines = Array.from({ length: rich.stockCodes }, (_, i) => {
    const day = 1 + Math.floor(i / 60)
    return `${two(day)}/05/2024, ${two(8 + Math.floor((i % 60) / 6))}:${two((i % 6) * 10)} - Rupa Khatun: Received unit ${stockCode(i)} in good order`
  })
  fs.writeFileSync(path.join(dir, `WhatsApp Chat with ${rich.stockChat}.txt`), lines.join('\n') + '\n')
}

export interface Seed {
  exports: string[]
  /** The second archive's exports (see `rich`). */
  richExports: string[]
  sha: Record<keyof typeof files, string>
}

/** Makes the seed once per run (kept when its stamp is current). */
export function makeSeed(): Seed {
  const root = paths.seed
  const stamp = path.join(root, 'seed.json')
  const version = '4'
  if (fs.existsSync(stamp)) {
    const s = JSON.parse(fs.readFileSync(stamp, 'utf8')) as Seed & { version: string }
    if (s.version === version) return s
  }
  fs.rmSync(root, { recursive: true, force: true })
  const work = path.join(root, 'work')
  fs.mkdirSync(work, { recursive: true })
  const service = path.join(root, 'exports', serviceChat)
  const bengali = path.join(root, 'exports', bengaliChat)
  serviceExport(service, work)
  bengaliExport(bengali)
  const sha = Object.fromEntries(
    Object.entries(files).map(([k, f]) => [k, typeof f === 'string' && fs.existsSync(path.join(service, f)) ? sha256(path.join(service, f)) : '']),
  ) as Seed['sha']
  const field = path.join(root, 'exports', rich.fieldChat)
  const stock = path.join(root, 'exports', rich.stockChat)
  fieldExport(field, work)
  stockExport(stock)
  const seed: Seed = { exports: [service, bengali], richExports: [field, stock], sha }
  fs.writeFileSync(stamp, JSON.stringify({ ...seed, version }))
  return seed
}

export function readSeed(): Seed {
  return JSON.parse(fs.readFileSync(path.join(paths.seed, 'seed.json'), 'utf8')) as Seed
}
