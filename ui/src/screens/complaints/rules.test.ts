import { describe, expect, test } from 'vitest'
import type { CasesAnswer } from '../../api/types'
import {
  activeChips,
  boxRows,
  casesQuery,
  changeAddress,
  checksCount,
  chosenCount,
  clearedAddress,
  currentMonth,
  cutNote,
  dayLabel,
  expertLabel,
  expertPosters,
  findingColumns,
  monthLabel,
  onceLabel,
  seriesHeights,
  shade,
  share,
  singularCheck,
  splitList,
  tabAddress,
  timeInUse,
  unreadBanner,
  usualText,
} from './rules'

const p = (s: string) => new URLSearchParams(s)

describe('time in use', () => {
  const rows: [number, string][] = [
    [-1, 'not known'],
    [0, 'same day'],
    [1, '1 day'],
    [44, '44 days'],
    [45, '1 month'],
    [76, '2 months'],
    [699, '23 months'],
    [700, '1.9 years'],
    [1000, '2.7 years'],
  ]
  test.each(rows)('%i days', (days, want) => expect(timeInUse(days)).toBe(want))
})

describe('share', () => {
  const rows: [number, string][] = [
    [1, '100%'],
    [0.995, '100%'],
    [0.994, '99%'],
    [0.5, '50%'],
    [0.0049, '<1%'],
    [0.005, '1%'],
    [0, '0%'],
  ]
  test.each(rows)('%f', (x, want) => expect(share(x)).toBe(want))
})

test('month and day labels', () => {
  expect(monthLabel('2024-03')).toBe('Mar 2024')
  expect(monthLabel('2024-12', true)).toBe('December 2024')
  expect(monthLabel('nonsense')).toBe('nonsense')
  // Dhaka midnight stays on its own day.
  expect(dayLabel(new Date(2024, 0, 5).getTime())).toBe('5 Jan 2024')
  expect(currentMonth(new Date(2024, 0, 31, 23, 59).getTime())).toBe('2024-01')
})

describe('a check made singular', () => {
  const rows: [string, string, string][] = [
    ['have', 'have no photo or video tied to them.', 'has no photo or video tied to it.'],
    ['describe', 'describe more than one fault in the problem line.', 'describes more than one fault in the problem line.'],
    ["don't", "don't match any failure type's words yet. Sort them by hand.", "doesn't match any failure type's words yet. Sort it by hand."],
    ['don’t', 'don’t match yet.', 'doesn’t match yet.'],
    ['were', 'were posted again with something different.', 'was posted again with something different.'],
    ['their', 'have no sales date, so their time in service isn\'t known.', 'has no sales date, so its time in service isn\'t known.'],
    ['they’re', 'may be one. Until they’re checked, They’re counted.', 'may be one. Until it’s checked, It’s counted.'],
    ["They're with a straight apostrophe", "may be one. They're counted separately.", "may be one. It's counted separately."],
    ['"them" only as a whole word', 'have themes about them', 'has themes about it'],
    ['only a leading verb', 'may have one', 'may have one'],
  ]
  test.each(rows)('%s', (_, text, want) => expect(singularCheck(text)).toBe(want))
})

describe('cut notes', () => {
  const rows: [string, Parameters<typeof cutNote>[0], string][] = [
    ['all shown', { shown: 8, total: 8, what: 'failure types' }, ''],
    ['fewer than shown', { shown: 10, total: 3, what: 'experts' }, ''],
    ['bare', { shown: 10, total: 12, what: 'failure types' }, 'Showing the 10 biggest of 12 failure types.'],
    ['with a rest', { shown: 8, total: 10, what: 'failure types as columns', rest: [3, 1] }, 'Showing the 8 biggest of 10 failure types as columns; the other 2 have 4 cases.'],
    ['a rest of one case', { shown: 1, total: 2, what: 'experts', rest: [1] }, 'Showing the 1 biggest of 2 experts; the other 1 have 1 case.'],
    ['a rest of nothing is left out', { shown: 1, total: 2, what: 'x', rest: [0], how: 'the others count' }, 'Showing the 1 biggest of 2 x; the others count.'],
    [
      'rest and how',
      { shown: 10, total: 11, what: 'service centres', rest: [2], how: 'choose one under Service centre above to see it' },
      'Showing the 10 biggest of 11 service centres; the other 1 have 2 cases; choose one under Service centre above to see it.',
    ],
  ]
  test.each(rows)('%s', (_, cut, want) => expect(cutNote(cut)).toBe(want))
})

describe('shading', () => {
  const rows: [string, number, number, number, boolean][] = [
    ['the largest', 10, 10, 0.9, true],
    ['half', 5, 10, 0.49, false],
    ['just above 0.55', 56, 100, 0.08 + 0.82 * 0.56, true],
    ['exactly 0.55', 55, 100, 0.08 + 0.82 * 0.55, false],
    ['above the scale is capped', 20, 10, 0.9, true],
    ['a scale of 0 counts as 1', 1, 0, 0.9, true],
  ]
  test.each(rows)('%s', (_, c, max, a, dark) => {
    const s = shade(c, max)
    expect(s.a).toBeCloseTo(a, 6)
    expect(s.dark).toBe(dark)
  })
})

describe('the columns of what was found', () => {
  test('by the sum over the rows, the cause that is not named last, whichever apostrophe', () => {
    const rows: Record<string, number>[] = [
      { "Details don't name a cause": 50, Gas: 3, Fan: 2 },
      { 'Details don’t name a cause': 10, Fan: 4, Board: 4 },
    ]
    // Fan 6, Board 4 and Gas 3; both spellings stay after them.
    expect(findingColumns(rows).columns).toEqual(['Fan', 'Board', 'Gas', "Details don't name a cause", 'Details don’t name a cause'])
  })
  test('more than nine findings drop the cause that is not named', () => {
    const row: Record<string, number> = { "Details don't name a cause": 99 }
    for (let i = 1; i <= 9; i++) row['F' + i] = i
    const { columns, distinct } = findingColumns([row])
    expect(columns).toEqual(['F9', 'F8', 'F7', 'F6', 'F5', 'F4', 'F3', 'F2', 'F1'])
    expect(distinct).toBe(10)
  })
})

test('the expert label and the posters line', () => {
  expect(expertLabel('1021', { '1021': ['Rahim', 'Salma'] }, { '1021': 'Karim' })).toBe('Expert 1021 (TS Rahim)')
  expect(expertLabel('1044', {}, { '1044': 'Karim' })).toBe('Expert 1044 (TS Karim)')
  expect(expertLabel('9', { '9': [] }, {})).toBe('Expert 9')
  expect(expertPosters(['A', 'B', 'C', 'D'])).toBe('TS: A, B +2')
  expect(expertPosters(['A', 'B'])).toBe('TS: A, B')
  expect(expertPosters([])).toBe('')
})

describe('the Checks count', () => {
  const check = (key: string, n: number) => ({ key, text: '', n })
  const rows: [string, Pick<CasesAnswer, 'checks' | 'unread' | 'orphans'>, number][] = [
    ['untyped is left out', { checks: [check('untyped', 5), check('nosale', 2), check('nosr', 0)], unread: 0, orphans: 0 }, 1],
    ['unread posts count once', { checks: [], unread: 7, orphans: 0 }, 1],
    ['lost decisions count once', { checks: [check('nosale', 1)], unread: 3, orphans: 2 }, 3],
  ]
  test.each(rows)('%s', (_, answer, want) => expect(checksCount(answer)).toBe(want))
})

describe('the address', () => {
  test('the query keeps the key order, never the tab, then page and sort', () => {
    expect(casesQuery(p('tab=cases&sort=oldest&page=2&letters=AB&q=ice&model=185L&once=1'))).toBe('?q=ice&model=185L&once=1&letters=AB&page=2&sort=oldest')
    expect(casesQuery(p('tab=types'))).toBe('')
  })
  test('a change drops the page unless it sets one; a drill opens the Cases tab', () => {
    expect(changeAddress(p('page=3&model=185L&tab=checks'), { type: 'Noise' })).toBe('?model=185L&tab=checks&type=Noise')
    expect(changeAddress(p('page=3&model=185L'), { model: '' })).toBe('')
    expect(changeAddress(p('page=3&tab=cases'), { page: '4' })).toBe('?page=4&tab=cases')
    expect(changeAddress(p('page=3'), { check: 'nosale' }, 'cases')).toBe('?check=nosale&tab=cases')
  })
  test('a tab switch keeps the page', () => {
    expect(tabAddress(p('page=3&tab=cases'), 'repeats')).toBe('?page=3&tab=repeats')
    expect(tabAddress(p('page=3&tab=cases'), '')).toBe('?page=3')
  })
  test('clearing keeps only the tab and the two view options', () => {
    expect(clearedAddress(p('q=x&model=m&once=1&by=found&tab=cases&page=2&repeat=1'))).toBe('?tab=cases&once=1&by=found')
  })
  test('the view options are never counted as chosen', () => {
    expect(chosenCount(p('once=1&by=found&tab=cases&page=2'))).toBe(0)
    expect(chosenCount(p('q=x&repeat=1&check=nosale'))).toBe(3)
  })
})

test('the chips of choices without a select of their own', () => {
  const answer = {
    buckets: [{ label: 'First week', upto: 7 }, { label: '1–3 months', upto: 91 }],
    checks: [{ key: 'nosale', text: "have no sales date the archive could read, so their time in service isn't known.", n: 2 }, { key: 'nomedia', text: 'have no photo (or video).', n: 1 }],
    expertTS: { '1021': ['Rahim'] },
    expertNames: {},
  }
  const chips = activeChips(p('month=2024-03&sold=2023-11&bucket=1&reported=Noise&finding=Fan&ver=0201&letters=AB&check=nosale&expert=1021&repeat=1&model=185L'), answer)
  expect(chips.map((c) => c.label)).toEqual([
    'Reported in March 2024',
    'Sold in November 2023',
    'In use: 1–3 months',
    'Reported: Noise',
    'Found: Fan',
    'Version 0201',
    'Letter code AB',
    'Check: have no sales date the archive could read',
    'Expert 1021 (TS Rahim)',
    'Units with more than one complaint',
  ])
  const odd = activeChips(p('bucket=6&check=nomedia'), answer).map((c) => c.label)
  expect(odd).toEqual(['In use: not known', 'Check: have no photo'])
  expect(activeChips(p('check=nosuch'), answer)[0]!.label).toBe('Check: nosuch')
})

test('banner, batch switch, rising', () => {
  expect(unreadBanner(1)).toBe('1 post looks like a complaint but couldn’t be read. It’s not in any figure yet. Review it under Checks.')
  expect(unreadBanner(3)).toBe('3 posts look like complaints but couldn’t be read. They’re not in any figure yet. Review them under Checks.')
  expect(onceLabel({ groups: 0, cases: 0 })).toBe('Count each batch once')
  expect(onceLabel({ groups: 1, cases: 3 })).toBe('Count each batch once (1 batch of 3 cases posted in quick succession)')
  expect(onceLabel({ groups: 2, cases: 1234 })).toBe('Count each batch once (2 batches of 1,234 cases posted in quick succession)')
  expect(usualText(0.6)).toBe('usually under 1')
  expect(usualText(2.5)).toBe('usually 3')
  expect(seriesHeights([0, 5, 10])).toEqual([4, 50, 100])
  expect(seriesHeights([0, 0])).toEqual([4, 4])
})

test('lists split at line breaks and commas', () => {
  expect(splitList(' ice , frost\n\n  borof jome \r\n,')).toEqual(['ice', 'frost', 'borof jome'])
  expect(splitList('  ')).toEqual([])
  expect(boxRows('', 2, 6)).toBe(2)
  expect(boxRows('a\nb\nc\nd\ne\nf\ng', 2, 6)).toBe(6)
  expect(boxRows('a\nb\nc', 3, 9, 1)).toBe(4)
})
