import { describe, expect, test } from 'vitest'
import type { CaseDetails, CaseItem } from '../../api/types'
import { caseFacts, caseLists, decisionChanged, foundLine, formatSaleDay, linkWord, noteLength, mediaHead, pairFirst, rowName, sortedHow, tileWhy, warningLines } from './rules'
import { timeInUse } from '../../lib/format'

const at = (d: number, h = 10) => new Date(2024, 2, d, h).getTime()

const base: CaseDetails = {
  key: 'sr:1',
  sr: '7001234567',
  barcode: '',
  model: 'Unknown model',
  problem: 'Not cooling',
  type: 'Cooling',
  typeByHand: false,
  center: 'Mirpur',
  expert: '',
  chat: 'c',
  chatName: 'Complaints',
  who: 'Rahim',
  reported: at(5),
  sold: 0,
  soldText: '',
  days: -1,
  warranty: '',
  photos: 0,
  videos: 0,
  files: 0,
  unsaved: 0,
  burst: 0,
  burstSize: 0,
  onUnit: 1,
  posts: 1,
}

describe('time in use', () => {
  const cases: [number, string][] = [
    [-1, 'not known'],
    [0, 'same day'],
    [1, '1 day'],
    [44, '44 days'],
    [45, '1 month'],
    [699, '23 months'],
    [700, '1.9 years'],
    [3653, '10.0 years'],
  ]
  test.each(cases)('%i days', (days, want) => expect(timeInUse(days)).toBe(want))
})

describe('the facts of a form', () => {
  const fact = (over: Partial<CaseDetails>, label: string) => {
    const f = caseFacts({ ...base, ...over }).find((x) => x.label === label)
    return f ? [f.value, f.under ?? '', !!f.faint] : null
  }
  const cases: [string, Partial<CaseDetails>, string, unknown][] = [
    ['sold and read', { sold: at(1), days: 4 }, 'Sold', ['1 March 2024', 'in use 4 days', false]],
    ['sold as written only', { soldText: 'last winter' }, 'Sold', ['last winter', 'date couldn’t be read', false]],
    ['sold not given', {}, 'Sold', ['not given', '', true]],
    ['warranty read without text', { warranty: 'no' }, 'Within warranty', ['No', '', false]],
    ['warranty read and written', { warranty: 'yes', warrantyText: 'ok' }, 'Within warranty', ['Yes', 'written “ok”', false]],
    ['warranty written, not read', { warrantyText: 'maybe' }, 'Within warranty', ['“maybe”', 'as written; not read as yes or no', false]],
    ['warranty not said', {}, 'Within warranty', ['not said', '', true]],
    ['no SR and no text', { sr: '' }, 'SR', ['not given', 'no SR number could be read', true]],
    ['no SR but a text', { sr: '', srText: 'SR 12-ab' }, 'SR', ['“SR 12-ab”', 'no SR number could be read; shown as written', false]],
    ['an SR read from its line', { srText: 'SR- 7001 234567' }, 'SR line as written', ['“SR- 7001 234567”', 'read as 7001234567', false]],
    ['an SR without its line', {}, 'SR line as written', null],
    ['one SR only', { srs: ['7001234567'] }, 'SRs in its posts', null],
    ['two SRs', { srs: ['1', '2'] }, 'SRs in its posts', ['1, 2', 'joined as one complaint', false]],
    ['a barcode that reads', { barcode: 'B1', barcodeText: 'b 1' }, 'Barcode as written', ['“b 1”', 'read as B1', false]],
    ['a barcode that does not', { barcodeText: 'b?' }, 'Barcode as written', ['“b?”', 'couldn’t be read as a barcode', false]],
    ['centre without an expert', {}, 'Service centre', ['Mirpur', '', false]],
    ['centre with an expert', { expert: '44' }, 'Service centre', ['Mirpur', 'Expert 44', false]],
    ['no FDD', {}, 'FDD', null],
  ]
  test.each(cases)('%s', (_, over, label, want) => expect(fact(over, label)).toEqual(want))

  test('reported once or several times', () => {
    expect(caseFacts(base)[0]).toEqual({ label: 'Reported', value: '5 March 2024, 10:00 by Rahim', under: 'in Complaints' })
    expect(caseFacts({ ...base, posts: 3 })[0]!.under).toBe('in Complaints, posted 3 times')
  })
})

describe('the folded warnings', () => {
  const cases: [string, Partial<CaseDetails>, string[]][] = [
    ['nothing', {}, []],
    ['also-types', { alsoTypes: ['Noise', 'Door'] }, ['The problem line also describes Noise and Door. It counts under Cooling only.']],
    ['conflicts and notes in order', { conflicts: ['Two dates'], notes: ['A note.'] }, ['Two dates.', 'A note.']],
    ['one extra line', { extra: ['x: 1'] }, ['1 line of the form belongs to no field it knows; they’re shown below.']],
    ['two extra lines', { extra: ['x', 'y'] }, ['2 lines of the form belong to no field it knows; they’re shown below.']],
  ]
  test.each(cases)('%s', (_, over, want) => expect(warningLines({ ...base, ...over })).toEqual(want))
})

describe('how a related case is named', () => {
  const cases: [string, { sr: string; reported?: number }, string][] = [
    ['by its SR', { sr: '9', reported: at(1) }, 'SR 9'],
    ['by its post', { sr: '', reported: at(1, 9) }, 'the post of 1 March 2024, 09:00'],
    ['by nothing', { sr: '' }, 'another post'],
  ]
  test.each(cases)('%s', (_, row, want) => expect(rowName(row)).toBe(want))

  test('the first case of a pair', () => {
    expect(pairFirst('pair:sr:1|msg:c/ABC')).toBe('sr:1')
    expect(pairFirst('pair:msg:c/A#2|sr:1')).toBe('msg:c/A#2')
  })
})

describe('the decision panel', () => {
  test('how the type was sorted', () => {
    expect(sortedHow({ typeByHand: true, typeWords: ['x'] })).toBe('sorted by hand')
    expect(sortedHow({ typeByHand: false, typeWords: ['a', 'b', 'c', 'd'] })).toBe('from the words “a”, “b”, “c”')
    expect(sortedHow({ typeByHand: false })).toBe('no words matched')
  })

  const found: [string, Partial<CaseDetails>, ReturnType<typeof foundLine>][] = [
    ['a finding with words', { finding: 'Gas Leak', findWords: ['gas', 'leak', 'gas leak', 'x'] }, { finding: 'gas leak', tail: ' (“gas”, “leak”, “gas leak”).' }],
    ['a finding without words', { finding: 'Door' }, { finding: 'door', tail: '.' }],
    ['the finding is the type', { finding: 'Cooling', details: 'x' }, null],
    ['details naming nothing', { details: 'looked at it' }, { none: 'The details don’t name a cause.' }],
    ['no details', {}, null],
  ]
  test.each(found)('%s', (_, over, want) => expect(foundLine({ ...base, ...over })).toEqual(want))

  test('only a change of type, status or note counts', () => {
    const c = { ...base, type: 'Door', typeByHand: true, status: 'closed', note: 'n' }
    expect(decisionChanged(c, { type: 'Door', status: 'closed', note: 'n' })).toBe(false)
    expect(decisionChanged(c, { type: '', status: 'closed', note: 'n' })).toBe(true)
    expect(decisionChanged(c, { type: 'Door', status: '', note: 'n' })).toBe(true)
    expect(decisionChanged(c, { type: 'Door', status: 'closed', note: 'n ' })).toBe(true)
    // An automatic type is no choice of the user's: the select starts empty.
    expect(decisionChanged(base, { type: '', status: '', note: '' })).toBe(false)
  })
})

describe('the media lists', () => {
  const item = (id: number, kind: string, how: string, over: Partial<CaseItem> = {}): CaseItem => ({
    id,
    chat: 'c',
    ts: at(5, 10) + id * 60000,
    who: { id: 'p', name: 'Rahim Uddin', color: 1 },
    kind,
    how,
    ...over,
  })
  const stored = { status: 'stored', url: '/media/x' }
  const items = [
    item(1, 'text', 'post', { text: 'form' }),
    item(2, 'image', 'with-post', { media: stored }),
    item(3, 'image', 'nearby', { media: { status: 'pending' } }),
    item(4, 'video', 'reply', { media: stored, caption: 'look' }),
    item(5, 'document', 'by-hand', { media: stored }),
    item(6, 'ptt', 'reply', { media: { status: 'pending' } }),
  ]
  test('saved first, then unsaved; the timeline has words or other media', () => {
    const l = caseLists(items, [])
    expect(l.shown.map((m) => m.id)).toEqual([2, 4, 3])
    expect(l.timeline.map((m) => m.id)).toEqual([1, 4, 5, 6])
    expect(mediaHead(l.saved.length, l.unsaved.length)).toBe('2 files, 1 more not saved yet')
    expect(mediaHead(0, 2)).toBe('None saved, 2 more not saved yet')
    expect(mediaHead(1, 0)).toBe('1 file')
  })
  test('a nearby photo says which side of the form it was sent', () => {
    expect(tileWhy(item(1, 'image', 'nearby', { ts: at(5, 9) }), at(5, 10))).toBe('sent just before the form')
    expect(tileWhy(item(1, 'image', 'nearby', { ts: at(5, 10) }), at(5, 10))).toBe('sent just after the form')
    expect(tileWhy(item(1, 'image', 'barcode-seen'), at(5))).toBe('its barcode can be seen in it (read by Pellistan)')
    expect(linkWord('something-new')).toBe('something-new')
  })
})

describe('a sales date shows the complaint zone’s day in every browser zone', () => {
  // What the archive answers for a form's "Sales date" line: midnight of that day in Dhaka.
  const dhakaMidnight = (y: number, m: number, d: number) => Date.UTC(y, m - 1, d) - 6 * 3_600_000
  const sales: [string, number, string][] = [
    ['12/01/2024', dhakaMidnight(2024, 1, 12), '12 January 2024'],
    ['01-03-2024', dhakaMidnight(2024, 3, 1), '1 March 2024'],
    ['31.12.2023', dhakaMidnight(2023, 12, 31), '31 December 2023'],
    ['29/02/2024', dhakaMidnight(2024, 2, 29), '29 February 2024'],
  ]
  const zones = ['UTC', 'America/New_York', 'Asia/Dhaka', 'Pacific/Kiritimati']
  const before = process.env.TZ
  for (const zone of zones) {
    test.each(sales)(`${zone}: %s`, (_, sold, day) => {
      process.env.TZ = zone
      try {
        expect(caseFacts({ ...base, sold, days: 10 }).find((x) => x.label === 'Sold')?.value).toBe(day)
        expect(formatSaleDay(sold)).toBe(day)
      } finally {
        process.env.TZ = before
      }
    })
  }
})

test('a note is as long as its characters, an emoji counting once', () => {
  const rows: [string, number][] = [
    ['', 0],
    ['Unit sent to QA', 15],
    ['👍', 1],
    ['👍🏽 ok', 5],
    ['ফ্রিজ', 5],
  ]
  for (const [note, n] of rows) expect(noteLength(note), note).toBe(n)
})
