// Chat exports for the posts screen: two tracked test-report chats and one
// marked but not kept in full. The newest three reports make one page of
// exactly three: behind them a long run of readings by one person (a single
// report) fills the page, so it is left out as maybe begun before the page and
// comes whole on the next, with the two oldest reports.
import { writeExport } from './complaint-exports'
import { files } from './seed'
import { Program } from './server'

export const postsChats = { fridge: 'Fridge tests', lab: 'Lab bench', old: 'Old tests' } as const

/** The readings' run: with the three newest reports' four messages, one more than a page of 240. */
const readings = 237

// A plain picture: one of a barcode would be read in the background and name
// its unit once more, whenever that comes.
const photo = files.album[0]

const two = (n: number) => String(n).padStart(2, '0')

function fridgeLines(): string[] {
  const run = Array.from({ length: readings }, (_, i) => {
    const at = 12 * 60 + i
    const text = i === 0 ? 'Temp: 5\nFan on, reading 1' : `reading ${i + 1}`
    return `04/03/2024, ${two(Math.floor(at / 60))}:${two(at % 60)} - Salma Akter: ${text}`
  })
  return [
    '04/03/2024, 10:00 - Rahim Uddin: Model: WFC-3F5',
    'Barcode: 4711002AB1234',
    'Temp: -17',
    'All good',
    ...run,
    '05/03/2024, 10:00 - Karim Sheikh: model: 16 characters ok',
    'barcode: 4711002CD5678',
    'Door seal loose',
    '05/03/2024, 11:00 - Rahim Uddin: Model: WFC-3F5 seventeen',
    'Barcode: 4711002AB1234',
    'Temp #: -18',
    'Compressor runs quietly',
    `05/03/2024, 11:02 - Rahim Uddin: ${photo} (file attached)`,
    'Label of the unit',
  ]
}

/** The posts screen's archive: Fridge tests and Lab bench tracked, Old tests marked only. */
export async function postsProgram(label: string): Promise<Program> {
  const folder = 'posts-exports-1'
  const exports = [
    writeExport(folder, postsChats.fridge, fridgeLines(), photo),
    writeExport(folder, postsChats.lab, [
      '03/03/2024, 10:00 - Karim Sheikh: Just a plain sentence',
      '05/03/2024, 10:30 - Karim Sheikh: Tester: Karim',
      'Fan noisy after an hour',
    ]),
    writeExport(folder, postsChats.old, ['01/02/2024, 09:00 - Karim Sheikh: Model: WFC-1']),
  ]
  const p = await Program.make(label, { exports })
  await p.markChats([
    { name: postsChats.fridge, role: 'tests' },
    { name: postsChats.lab, role: 'tests' },
    { name: postsChats.old, role: 'tests', keep: 'latest' },
  ])
  return p
}

/** A second archive with one tracked test-report chat holding one report. */
export async function onePostProgram(label: string): Promise<Program> {
  const dir = writeExport('posts-exports-one-1', postsChats.fridge, [
    '05/03/2024, 10:00 - Karim Sheikh: model: 16 characters ok',
    'barcode: 4711002CD5678',
    'Door seal loose',
  ])
  const p = await Program.make(label, { exports: [dir] })
  await p.markChats([{ name: postsChats.fridge, role: 'tests' }])
  return p
}
