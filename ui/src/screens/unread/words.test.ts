import { describe, expect, test } from 'vitest'
import type { OrphanRow } from '../../api/types'
import { explanation, lostHeading, moreLine, onName, orphanLabel, orphanWhat, unreadHeading } from './words'

describe('the headings count in words', () => {
  const cases: [number, string, string][] = [
    [0, 'Every post that looks like a complaint was read', '0 decisions of yours are on a complaint that can’t be found now'],
    [1, '1 post looks like a complaint but couldn’t be read', '1 decision of yours is on a complaint that can’t be found now'],
    [2, '2 posts look like complaints but couldn’t be read', '2 decisions of yours are on a complaint that can’t be found now'],
    [1200, '1,200 posts look like complaints but couldn’t be read', '1,200 decisions of yours are on a complaint that can’t be found now'],
  ]
  test.each(cases)('%i', (n, unread, lost) => {
    expect(unreadHeading(n)).toBe(unread)
    expect(lostHeading(n)).toBe(lost)
  })
})

describe('a lost decision', () => {
  const orphan = (over: Partial<OrphanRow>): OrphanRow => ({ key: 'sr:7001', type: '', status: '', note: '', photo: 0, ...over })
  const msg = { id: 9, chat: 'c', ts: new Date(2024, 2, 5, 10).getTime(), who: { id: 'p', name: 'Rahim Uddin', color: 1 }, kind: 'image' }
  const cases: [string, Partial<OrphanRow>, string, string][] = [
    ['a bare note key', {}, 'SR 7001', ''],
    ['without an SR', { key: 'msg:c/ABC' }, 'A complaint without an SR', ''],
    ['a note', { note: 'at QA' }, 'SR 7001', 'note “at QA”'],
    ['all three', { type: 'Door', status: 'Closed', note: 'x' }, 'SR 7001', 'sorted by hand as Door, QA status Closed, note “x”'],
    ['a photo no longer there', { photo: 9 }, 'SR 7001', 'a photo or file you placed on it'],
    ['a photo with its message', { photo: 9, msg, type: 'Door' }, 'SR 7001', 'a photo or file you placed on it (Rahim, 5 March 2024)'],
  ]
  test.each(cases)('%s', (_, over, label, what) => {
    const o = orphan(over)
    expect([orphanLabel(o.key), orphanWhat(o)]).toEqual([label, what])
  })
})

describe('why a post was not read', () => {
  const tail = 'A complaint needs an SR or barcode, the problem or details, and one more field.'
  const cases: [string, { part: boolean; found: string[] }, string][] = [
    ['a leftover', { part: true, found: ['SR'] }, 'One complaint was read from this post, but more of it looks like another complaint that couldn’t be read. ' + tail],
    ['some fields', { part: false, found: ['SR', 'Barcode'] }, 'Fields it recognised: SR, Barcode. ' + tail],
    ['no field', { part: false, found: [] }, 'It recognised none of the form’s fields. ' + tail],
  ]
  test.each(cases)('%s', (_, p, want) => expect(explanation(p)).toBe(want))

  test('the cases it names', () => {
    expect(onName({ sr: '7', barcode: 'B' })).toBe('SR 7')
    expect(onName({ sr: '', barcode: 'B' })).toBe('the complaint on B')
    expect(onName({ sr: '', barcode: '' })).toBe('a complaint')
  })
})

test('the line under the list appears from 101 posts on', () => {
  expect(moreLine(100)).toBe('')
  expect(moreLine(101)).toBe('Showing the newest 100 of 101. Deal with these and the rest move up.')
})
