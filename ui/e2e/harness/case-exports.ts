// The archive of one complaint that carries every kind of doubt at once: the
// case of SR 7001234567 in the complaint group, posted with a form whose lines
// are written loosely, joined by hand with a second SR, joined automatically
// with a post of the fridge that has no SR, held apart from a third SR of the
// fridge, flagged as maybe the same as a fourth, and named in a join that
// clashes with an earlier one. Around its form the same person sends photos
// (one a close call with another of their complaints, one not saved), others
// send photos and files that end on no case, on another case or are taken
// off it by hand; someone replies to the form, and a message in another chat
// names its SR.
import fs from 'node:fs'
import path from 'node:path'
import { complaintChat, writeExport } from './complaint-exports'
import { files } from './seed'
import { Program } from './server'

export const fullCase = {
  sr: '7001234567',
  key: 'sr:7001234567',
  /** The second SR joined by hand. */
  joinedSR: '7001234568',
  /** The earlier SR of the fridge that may be the same complaint. */
  maybeSR: '7001230000',
  /** The SR of the fridge said to be another complaint. */
  differentSR: '7001235555',
  /** The join by hand that clashes: its SR is joined into another complaint already. */
  clashSR: '7001230001',
  clashOwnerSR: '7001220000',
  /** The poster's other complaint, posted before the form and again after it. */
  otherSR: '7001239999',
  serviceChat: 'Service team',
} as const

const [before, taken, justBefore, withForm, after, noCase] = files.album as unknown as [string, string, string, string, string, string]
const pending = files.missingPhoto

/** The complaint group's lines, oldest first. */
function groupLines(): string[] {
  const c = fullCase
  const short = (at: string, who: string, sr: string, barcode: string, problem: string, more: string[] = []) => [
    `${at} - ${who}: SR No: ${sr}`,
    `Barcode: ${barcode}`,
    ...more,
    `Actual problem: ${problem}`,
  ]
  return [
    '28/02/2024, 09:00 - Rahim Uddin created group "Complaints Dhaka"',
    ...short('29/02/2024, 10:00', 'Rahim Uddin', c.differentSR, '4711002AB1234', 'Door broken', ['Expert ID: 4411']),
    ...short('03/03/2024, 10:00', 'Rahim Uddin', c.maybeSR, '4711002AB1234', 'No cooling at all', ['Expert ID: 4411']),
    ...short('04/03/2024, 10:00', 'Karim Sheikh', c.clashOwnerSR, '4711002CD5678', 'Noise', ['Service centre: Bogura']),
    ...short('04/03/2024, 10:30', 'Karim Sheikh', c.clashSR, '4711002CD5678', 'Noise again', ['Service centre: Bogura']),
    ...short('05/03/2024, 09:45', 'Rahim Uddin', c.otherSR, '4711002EF9999', 'Noise', ['Expert ID: 4411']),
    `05/03/2024, 09:50 - Rahim Uddin: ${before} (file attached)`,
    `05/03/2024, 09:52 - Karim Sheikh: ${taken} (file attached)`,
    `05/03/2024, 09:57 - Rahim Uddin: ${justBefore} (file attached)`,
    '05/03/2024, 10:00 - Rahim Uddin: Service centre: Mirpur Service',
    'Expert ID: 4411',
    'SR No: 7001 234567 (call centre)',
    'Barcode: 4711002 AB1234 (sticker torn)',
    'Model: WFC 250 Ltr',
    'Within warranty: Yes, within',
    'Sales date: 12/01/2024',
    'FDD: FDD-22',
    'Corporate client: Agora Ltd',
    'Shop: Mirpur 10',
    'Phone: 01711000003',
    'Actual problem: Not cooling, some noise',
    'Details: Gas leak found at the condenser',
    `05/03/2024, 10:01 - Rahim Uddin: ${withForm} (file attached)`,
    'Label of the unit',
    `05/03/2024, 10:02 - Rahim Uddin: ${pending} (file attached)`,
    `05/03/2024, 10:04 - Rahim Uddin: ${after} (file attached)`,
    ...short('05/03/2024, 10:10', 'Rahim Uddin', c.otherSR, '4711002EF9999', 'Noise from the back', ['Expert ID: 4411']),
    `05/03/2024, 10:12 - Karim Sheikh: ${files.document} (file attached)`,
    `05/03/2024, 10:15 - Karim Sheikh: ${noCase} (file attached)`,
    `05/03/2024, 10:18 - Salma Akter: ${files.document} (file attached)`,
    '05/03/2024, 10:20 - Salma Akter: Barcode: 4711002GH7777',
    'Model: WFC-9',
    'Details: door seal torn',
    `05/03/2024, 10:30 - Karim Sheikh: I will check the compressor today for SR ${c.sr}`,
    ...short('05/03/2024, 11:00', 'Karim Sheikh', c.joinedSR, '4711002AB1234', 'Not cooling', ['Sales date: 15/01/2024']),
    '05/03/2024, 12:00 - Rahim Uddin: Barcode: 4711002AB1234',
    'Expert ID: 4411',
    'Actual problem: Not cooling',
  ]
}

export interface FullCaseArchive {
  program: Program
  /** The message ids of the media the tests move, and of the reply to the form. */
  ids: { closeCall: number; nearbyCloseCall: number; takenOff: number; byHand: number; reply: number }
}

/** The id of the message sender sent at that time of 5 March in the chat. */
async function messageAt(program: Program, chat: string, hhmm: string, sender: string): Promise<number> {
  const page = await program.api<{ messages: { id: number; ts: number; kind: string; who?: { name: string } }[] }>(
    '/api/chat/messages?id=' + encodeURIComponent(chat) + '&limit=200',
  )
  const [h, m] = hhmm.split(':').map(Number)
  const minute = Date.UTC(2024, 2, 5, h! - 6, m!) / 60_000
  const at = page.messages.find((x) => x.who?.name === sender && Math.floor(x.ts / 60_000) === minute)
  if (!at) throw new Error(`no message of ${sender} at ${hhmm}`)
  return at.id
}

/** A program on the full case's archive, its decisions stored as a person makes them. */
export async function fullCaseProgram(label: string): Promise<FullCaseArchive> {
  const c = fullCase
  // A folder of the program's own: another worker may be writing the same export at the same time.
  const folder = 'full-case-exports-' + label
  const group = writeExport(folder, complaintChat, groupLines(), [before, taken, justBefore, withForm, after, noCase, files.document])
  // The Markdown copy of the export is what carries reply quotes: Karim's answer quotes the form.
  fs.writeFileSync(
    path.join(group, `WhatsApp Chat with ${complaintChat}.md`),
    [
      `# WhatsApp Chat Export: ${complaintChat}`,
      '',
      '## 5 March 2024',
      '',
      '[10:30] **Karim Sheikh:** > _Rahim Uddin: Service centre: Mirpur Service_',
      `I will check the compressor today for SR ${c.sr}`,
      '',
    ].join('\n'),
  )
  const service = writeExport(folder, c.serviceChat, [
    '06/03/2024, 11:00 - Karim Sheikh: SR ' + c.sr + ' compressor replaced, cooling again',
  ])
  const program = await Program.make(label, { exports: [group, service] })
  await program.markChats([{ name: complaintChat, role: 'complaints' }])
  const review = (key: string, decision: string) => program.api('/api/cases/review', { key, decision })
  await review(`pair:sr:${c.clashOwnerSR}|sr:${c.clashSR}`, 'same')
  await review(`pair:${c.key}|sr:${c.clashSR}`, 'same')
  await review(`pair:${c.key}|sr:${c.joinedSR}`, 'same')
  await review(`pair:${c.key}|sr:${c.differentSR}`, 'different')
  const chat = await program.chatId(complaintChat)
  const ids = {
    closeCall: await messageAt(program, chat, '10:04', 'Rahim Uddin'),
    nearbyCloseCall: await messageAt(program, chat, '09:50', 'Rahim Uddin'),
    takenOff: await messageAt(program, chat, '09:52', 'Karim Sheikh'),
    byHand: await messageAt(program, chat, '10:12', 'Karim Sheikh'),
    reply: await messageAt(program, chat, '10:30', 'Karim Sheikh'),
  }
  await program.api('/api/case/media', { key: c.key, message: ids.takenOff, action: 'remove' })
  await program.api('/api/case/media', { key: c.key, message: ids.byHand, action: 'add' })
  return { program, ids }
}
