// Complaint groups for the complaints overview and its editors.
//
// `overviewProgram`: half a year of complaints on one model, the same few a
// month of each failure type, then a last month in which a new model comes in
// twenty times in two versions and five more models three times each, so that
// every failure type and six models rise; the person's own three failure types
// with cases sorted into them by hand, QA statuses on some cases, sales dates
// for the time in use, four people posting for one expert, and one fridge that
// comes back. `recentProgram`: a few display faults posted last month and this
// month, nothing else.
import { complaintChat, writeExport } from './complaint-exports'
import { Program } from './server'

/** The person's failure types, as they keep them. */
export const ownTypes = [
  { name: 'Cooling problem', words: ['not cooling', 'cooling'], deny: false },
  { name: 'Noise', words: ['noise', 'sound', 'awaj'], deny: true },
  { name: 'Water leakage', words: ['water', 'leak'], deny: true },
] as const

const problems = {
  cooling: { problem: 'Not cooling', details: 'gas low' },
  noise: { problem: 'Noise from the back', details: 'compressor noise' },
  water: { problem: 'Water leak at the bottom', details: 'drain pipe blocked' },
  unsorted: { problem: 'Handle broken', details: 'customer wants a new one' },
} as const
type Kind = keyof typeof problems

interface Form {
  at: Date
  model: string
  version: string
  kind: Kind
  /** Days between the sale and the complaint; none for a form without a sales date. */
  soldDaysBefore?: number
}

const day = 86_400_000
/** The day after the newest complaint: the end of the latest 30-day window. */
const end = Date.UTC(2024, 5, 21)
const windowStart = (w: number) => end - 30 * (w + 1) * day

/** Dhaka's wall clock of a moment, as the export writes it. */
function stamp(ms: number): string {
  const d = new Date(ms + 6 * 3_600_000)
  const two = (n: number) => String(n).padStart(2, '0')
  return `${two(d.getUTCDate())}/${two(d.getUTCMonth() + 1)}/${d.getUTCFullYear()}, ${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`
}

function saleText(ms: number): string {
  const d = new Date(ms + 6 * 3_600_000)
  const mon = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'][d.getUTCMonth()]
  return `${String(d.getUTCDate()).padStart(2, '0')}-${mon}-${d.getUTCFullYear()}`
}

/** Forms spread evenly over a window, each at least hours apart from the next (so no one posts a batch). */
function spread(w: number, kinds: Omit<Form, 'at'>[]): Form[] {
  const step = Math.floor((29 * day) / kinds.length)
  return kinds.map((k, i) => ({ ...k, at: windowStart(w) + day / 2 + i * step }))
    .map((f) => ({ ...f, at: new Date(f.at) }))
}

/** The posters, in turn: Rahim most, then Salma, then Jamal and Nipa, all for expert 1021; Karim for 1044. */
const posters = ['Rahim Uddin', 'Rahim Uddin', 'Salma Akter', 'Karim Sheikh', 'Rahim Uddin', 'Jamal Hossain', 'Salma Akter', 'Nipa Roy', 'Karim Sheikh']
const centres = ['Dhaka North', 'Chattogram', 'Sylhet']

export const overview = {
  /** The first day of the latest 30-day window, and the newest complaint's day. */
  from: '2024-05-21',
  to: '2024-06-19',
  risingModel: '250L',
  steadyModel: '185L',
} as const

function overviewForms(): Form[] {
  const forms: Form[] = []
  // The steady model: two of each type and one that fits no type, every window.
  for (let w = 5; w >= 0; w--) {
    const kinds: Kind[] = ['cooling', 'noise', 'water', 'cooling', 'noise', 'water', 'unsorted']
    forms.push(
      ...spread(
        w,
        kinds.map((kind) => ({ model: '185', version: '0201', kind, soldDaysBefore: kind === 'cooling' ? 200 : kind === 'noise' ? 100 : undefined })),
      ),
    )
  }
  // The last window: the new model twenty times, five more three times each.
  const rising: Omit<Form, 'at'>[] = []
  const newKinds: Kind[] = ['noise', 'cooling', 'noise', 'water', 'noise', 'cooling', 'noise', 'water', 'noise', 'cooling']
  for (let i = 0; i < 20; i++) {
    const kind = i < 18 ? newKinds[i % newKinds.length]! : 'unsorted'
    rising.push({ model: '250', version: i % 5 < 3 ? '0101' : '0102', kind, soldDaysBefore: kind === 'noise' ? 15 : kind === 'cooling' ? 40 : undefined })
  }
  for (const model of ['320', '410', '500', '610', '700']) {
    for (const kind of ['noise', 'cooling', 'water'] as const) rising.push({ model, version: '0101', kind })
  }
  // Interleaved, so that no model's cases stand in a row.
  const order = rising.map((f, i) => ({ f, k: (i * 7) % rising.length })).sort((a, b) => a.k - b.k).map((x) => x.f)
  forms.push(...spread(0, order).map((f, i) => ({ ...f, at: new Date(f.at.getTime() + 3_600_000 * (i % 2)) })))
  return forms.sort((a, b) => a.at.getTime() - b.at.getTime())
}

export const overviewSR = (i: number) => `2401${String(i).padStart(6, '0')}`

function overviewLines(forms: Form[]): string[] {
  const lines = ['01/12/2023, 09:00 - Rahim Uddin created group "Complaints Dhaka"']
  // One fridge comes back: the first complaint's barcode again four months later.
  const back = forms.findIndex((f) => f.model === '185' && f.at.getTime() >= windowStart(1))
  forms.forEach((f, i) => {
    const who = posters[i % posters.length]!
    const p = problems[f.kind]
    const serial = i === back ? 0 : i
    lines.push(
      `${stamp(f.at.getTime())} - ${who}: SR No: ${overviewSR(i)}`,
      `Expert ID: ${who.startsWith('Karim') ? '1044' : '1021'}`,
      `Service centre: ${centres[i % centres.length]}`,
      `Barcode: ${f.model}${f.version}AB${String(serial).padStart(4, '0')}`,
      ...(f.soldDaysBefore ? [`Sales date: ${saleText(f.at.getTime() - f.soldDaysBefore * day)}`] : []),
      `Actual problem: ${p.problem}`,
      `Details: ${p.details}`,
    )
  })
  return lines
}

export interface OverviewArchive {
  program: Program
  /** The failure types' ids, by name. */
  typeIds: Record<string, number>
}

/** The overview's archive; the person's types saved, three cases sorted into Noise by hand, QA statuses on nine. */
export async function overviewProgram(label: string): Promise<OverviewArchive> {
  const forms = overviewForms()
  const program = await Program.make(label, { exports: [writeExport('overview-exports-' + label, complaintChat, overviewLines(forms))] })
  await program.markChats([{ name: complaintChat, role: 'complaints' }])
  // As the person does it: the editor opens on the suggested list, and their own replaces it.
  await program.api('/api/failure-types')
  await program.api('/api/failure-types', { types: ownTypes })
  const steady = forms.flatMap((f, i) => (f.model === '185' ? [{ f, i }] : []))
  const byHand = steady.filter((x) => x.f.kind === 'unsorted').slice(0, 3)
  const others = steady.filter((x) => x.f.kind !== 'unsorted')
  const save = (i: number, type: string, status: string) => program.api('/api/case', { key: 'sr:' + overviewSR(i), type, status, note: '' })
  for (const { i } of byHand) await save(i, 'Noise', '')
  for (const { i } of others.slice(0, 7)) await save(i, '', 'closed')
  for (const { i } of others.slice(7, 9)) await save(i, '', 'unit-in-qa')
  const types = (await program.api<{ types: { id: number; name: string }[] }>('/api/failure-types')).types
  return { program, typeIds: Object.fromEntries(types.map((t) => [t.name, t.id])) }
}

/**
 * Display faults only: four posted on the first of last month and two on the
 * first of this month (in Dhaka), with no sales dates, statuses or second
 * versions, so the overview has less than two months behind it.
 */
export async function recentProgram(label: string, now = Date.now()): Promise<Program> {
  const dhaka = new Date(now + 6 * 3_600_000)
  const first = (monthsBack: number, hour: number) => Date.UTC(dhaka.getUTCFullYear(), dhaka.getUTCMonth() - monthsBack, 1, hour - 6, 0)
  const times = [first(1, 9), first(1, 11), first(1, 13), first(1, 15), first(0, 0), first(0, 0) + 60_000]
  const lines = times.flatMap((t, i) => [
    `${stamp(t)} - ${i % 2 ? 'Salma Akter' : 'Rahim Uddin'}: SR No: 2402${String(i).padStart(6, '0')}`,
    'Expert ID: 1021',
    `Barcode: 1850201AB${String(i).padStart(4, '0')}`,
    'Actual problem: Display blank',
    'Details: display shows nothing',
  ])
  const program = await Program.make(label, { exports: [writeExport('recent-exports-' + label, complaintChat, lines)] })
  await program.markChats([{ name: complaintChat, role: 'complaints' }])
  return program
}
