// Chat exports for the complaint screens: a complaint group with forms in
// English, Bengali and Bengali written in Latin letters, a photo sent with a
// form, a post that looks like a form but can't be read, and a later message
// naming an SR; and a test-report chat with labelled reports.
import fs from 'node:fs'
import path from 'node:path'
import { paths } from './paths'
import { files, readSeed } from './seed'
import { Program } from './server'

export const complaintChat = 'Complaints Dhaka'
export const testsChat = 'Fridge tests'

export const englishSR = '24051234567'
export const bengaliSR = '24051234568'
export const banglishSR = '24051234569'

/**
 * A file put in place whole, so that another worker bringing in the same
 * export never reads it half written; it is written beside the exports, where
 * no import looks.
 */
function putWhole(file: string, write: (to: string) => void) {
  const parts = path.join(paths.out, 'parts')
  fs.mkdirSync(parts, { recursive: true })
  const part = path.join(parts, `${process.pid}-${path.basename(file)}`)
  write(part)
  fs.renameSync(part, file)
}

/** A chat's export under the given folder of the run's output, with the named files of the seeded service chat. */
export function writeExport(folder: string, name: string, lines: string[], photos?: string | readonly string[]): string {
  const dir = path.join(paths.out, folder, name)
  fs.mkdirSync(dir, { recursive: true })
  for (const photo of typeof photos === 'string' ? [photos] : (photos ?? [])) {
    putWhole(path.join(dir, photo), (to) => fs.copyFileSync(path.join(readSeed().exports[0]!, photo), to))
  }
  putWhole(path.join(dir, `WhatsApp Chat with ${name}.txt`), (to) => fs.writeFileSync(to, lines.join('\n') + '\n'))
  return dir
}

const write = (name: string, lines: string[], withPhoto = false) => writeExport('complaint-exports-1', name, lines, withPhoto ? files.codePhoto : undefined)

/** The complaint group's posts, oldest first. */
export function complaintLines(): string[] {
  return [
    '05/03/2024, 09:00 - Rahim Uddin created group "Complaints Dhaka"',
    '05/03/2024, 10:00 - Rahim Uddin: Service centre: Mirpur CSM',
    'Expert ID: 4411',
    `SR No: ${englishSR}`,
    'Barcode: 5150201AA0036',
    'Within warranty: yes',
    'Sales date: 12-Jan-2024',
    'Actual problem: Not cooling',
    'Details: gas leak at the condenser',
    `05/03/2024, 10:01 - Rahim Uddin: ${files.codePhoto} (file attached)`,
    'Label of the unit',
    '05/03/2024, 10:30 - Karim Sheikh: সার্ভিস সেন্টার: মিরপুর',
    'এক্সপার্ট আইডি: ৪৪১২',
    `এসআর নং: ${bengaliSR}`,
    'বারকোড: ৫১৫০২০১AA০০৩৭',
    'সমস্যা: শব্দ করে',
    'বিস্তারিত: ফ্যান লাগছে',
    '05/03/2024, 11:00 - Karim Sheikh: Csm: Bogura',
    `Sr: ${banglishSR}`,
    'Barcode: 5150201aa0040',
    'Warranty: ha',
    'Problem: thanda hoy na',
    'Details: gas kom',
    '05/03/2024, 12:00 - Rahim Uddin: Model: RT-185',
    'Problem: noise from the back',
    'Details: customer will call again',
    `05/03/2024, 13:00 - Karim Sheikh: SR ${englishSR} compressor changed, cooling again`,
  ]
}

export function complaintExports(): string[] {
  const complaints = write(complaintChat, complaintLines(), true)
  const tests = write(testsChat, [
    '06/03/2024, 09:00 - Rahim Uddin: Model: WFC-3F5',
    'Barcode: 4711002AB1234',
    'Temp: -18',
    'Compressor quiet',
    '06/03/2024, 11:00 - Rahim Uddin: Model: WFC-3F5',
    'Barcode: 4711002AB1235',
    'Temp: -17',
    '06/03/2024, 13:00 - Rahim Uddin: Model: WFC-9',
    'Barcode: 4711002AB1236',
    'Temp: -20',
    '06/03/2024, 13:05 - Karim Sheikh: Tester: Karim',
    'Fan noisy after an hour',
  ])
  return [complaints, tests]
}

/** A program on these exports, the complaint group and the test-report chat marked and kept in full. */
export async function complaintProgram(label: string): Promise<Program> {
  const program = await Program.make(label, { exports: complaintExports() })
  await program.markChats([
    { name: complaintChat, role: 'complaints' },
    { name: testsChat, role: 'tests' },
  ])
  return program
}

/**
 * Fridges of one model in a complaint group, with the one posted again more
 * than a page of the case list, every one a noise, the last with a sales date that can't be read; then forms without
 * a barcode, the same fridge posted again by its first sender under another
 * SR, and two posts that look like forms but can't be read.
 */
export const manyCases = { model: '185L', n: 52, noBarcode: 4 } as const

/** The complaint group of `manyCases`, a form every 20 minutes through March 2024. */
export async function manyCasesProgram(label: string): Promise<Program> {
  const two = (n: number) => String(n).padStart(2, '0')
  const senders = ['Rahim Uddin', 'Karim Sheikh', 'Salma Akter']
  const lines = Array.from({ length: manyCases.n }, (_, i) => {
    const at = 9 * 60 + i * 20
    const day = 1 + Math.floor(at / (24 * 60))
    const m = at % (24 * 60)
    return [
      `${two(day)}/03/2024, ${two(Math.floor(m / 60))}:${two(m % 60)} - ${senders[i % 3]}: SR No: 240301${String(i).padStart(5, '0')}`,
      `Barcode: 1850201AA${String(i).padStart(4, '0')}`,
      `Sales date: ${i < manyCases.n - 1 ? '12-Jan-2024' : 'last winter'}`,
      'Actual problem: noise from the back',
      `Details: visit ${i + 1}`,
    ]
  }).flat()
  const rest = [
    ...Array.from({ length: manyCases.noBarcode }, (_, i) => [
      `20/03/2024, ${two(9 + i)}:00 - Karim Sheikh: SR No: 2403209${String(i).padStart(4, '0')}`,
      'Sales date: 12-Jan-2024',
      'Actual problem: not cooling',
      'Details: no sticker on the unit',
    ]).flat(),
    '01/03/2024, 23:50 - Rahim Uddin: SR No: 24030199999',
    'Barcode: 1850201AA0000',
    'Sales date: 12-Jan-2024',
    'Actual problem: noise from the back',
    '22/03/2024, 09:00 - Salma Akter: Model: RT-185',
    'Problem: noise again',
    'Details: customer will call',
    '22/03/2024, 10:00 - Salma Akter: Model: RT-250',
    'Problem: door loose',
    'Details: hinge broken',
  ]
  const program = await Program.make(label, { exports: [writeExport('many-cases-2', complaintChat, [...lines, ...rest])] })
  await program.markChats([{ name: complaintChat, role: 'complaints' }])
  return program
}
