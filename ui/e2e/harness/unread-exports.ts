// The archive of the Checks tab's head: the complaint group with three posts
// that look like complaints but couldn't be read, and three decisions of the
// person's left on complaints that are gone (two case notes saved under keys
// of no case, and a photo placed on a case of a chat that is no longer a
// complaint group).
import { complaintChat, complaintLines, writeExport } from './complaint-exports'
import { files } from './seed'
import { Program } from './server'

export const oldComplaints = 'Old complaints'
const placed = files.album[1]
const later = files.album[2]

export interface UnreadArchive {
  program: Program
  /** The complaint group's id. */
  chat: string
  oldChat: string
  /** The photo placed by hand on the case that is gone. */
  placed: number
}

/** A seeded program; each test that decides something has one of its own. */
export async function unreadProgram(label: string): Promise<UnreadArchive> {
  const folder = 'unread-exports-1'
  const group = writeExport(folder, complaintChat, [
    ...complaintLines(),
    `05/03/2024, 11:30 - Karim Sheikh: ${later} (file attached)`,
    'Barcode 5150201AA0036 again',
    'Label: 5150201AA0036',
    'Model: RT-185',
    'Colour: white',
    '05/03/2024, 14:00 - Rahim Uddin: SR: 24051234567',
    'Model: RT-185',
    'Problem: noise',
    'SR: 24051239999',
    'Model: RT 185',
    'Shop: Mirpur',
  ], later)
  const old = writeExport(folder, oldComplaints, [
    '04/03/2024, 09:55 - Rahim Uddin: SR: 24050000002',
    'Model: RT-185',
    'Problem: not cooling',
    `04/03/2024, 10:00 - Rahim Uddin: ${placed} (file attached)`,
  ], placed)
  const program = await Program.make(label, { exports: [group, old] })
  await program.markChats([
    { name: complaintChat, role: 'complaints' },
    { name: oldComplaints, role: 'complaints' },
  ])
  const chat = await program.chatId(complaintChat)
  const oldChat = await program.chatId(oldComplaints)
  const photo = await program.api<{ items: { id: number; kind: string }[] }>('/api/case?key=' + encodeURIComponent('sr:24050000002'))
  const placedId = photo.items.find((m) => m.kind === 'image')?.id
  if (!placedId) throw new Error('the old complaint has no photo')
  await program.api('/api/case/media', { key: 'sr:24050000002', message: placedId, action: 'add' })
  await program.api('/api/case', { key: 'msg:' + chat + '/OLD1', type: '', status: 'closed', note: '' })
  await program.api('/api/case', { key: 'sr:24050000001', type: 'Cooling', status: 'unit-in-qa', note: 'collected' })
  // The old group is a complaint group no more: its case goes, the photo placed on it stays a decision of yours.
  await program.api('/api/chat/role', { id: oldChat, role: 'other' })
  return { program, chat, oldChat, placed: placedId }
}
