import { describe, expect, test } from 'vitest'
import type { PostReport, PostSource } from '../../api/types'
// The server's column keys are checked against the same table in its own tests.
import labelKeys from '../../../../internal/web/testdata/label_keys.json'
import { choicesOf, countLine, fieldsByKey, firstText, isFiltered, isShort, labelKey, mediaWords, postsQuery, reportText, roleWords, shownFields, untrackedLine } from './rules'

describe('a label’s column key, as the server makes it', () => {
  test.each(labelKeys.map((r) => [r.case, r.label, r.key] as const))('%s', (_, label, key) => expect(labelKey(label)).toBe(key))
})

const msg = (id: number, over: Record<string, unknown> = {}) => ({ id, chat: 'c', ts: id * 60000, who: { id: 'p', name: 'Rahim', color: 1 }, kind: 'text', ...over })
const report = (over: Partial<PostReport>): PostReport => ({ id: 1, chat: 'c', chatName: 'Tests', ts: 60000, who: { id: 'p', name: 'Rahim', color: 1 }, messages: [], ...over })

describe('the choices and the query', () => {
  test('every choice comes from the address and empty ones leave the query', () => {
    const c = choicesOf(new URLSearchParams('chats=a,b&media=1&view=table&code=4711'))
    expect(postsQuery('tests', '', c)).toEqual({ role: 'tests', q: '', chats: 'a,b', from: '', to: '', code: '4711', media: '1' })
    expect(postsQuery('other', 'x', choicesOf(new URLSearchParams('media=yes'))).media).toBe('')
  })
  const filtered: [string, string, string, boolean][] = [
    ['nothing', '', '', false],
    ['words', 'fan', '', true],
    ['a chat', '', 'chats=a', true],
    ['a date', '', 'from=2024-03-01', true],
    ['media', '', 'media=1', true],
    ['a code', '', 'code=4711', true],
    ['only the view', '', 'view=table', false],
  ]
  test.each(filtered)('filtered by %s', (_, words, address, want) => expect(isFiltered(words, choicesOf(new URLSearchParams(address)))).toBe(want))
})

describe('the lede lines', () => {
  test.each([
    [1, false, 'tests', '1 report'],
    [1, true, 'tests', '1 report match'],
    [2, true, 'other', '2 posts match'],
    [0, false, 'other', '0 posts'],
  ] as const)('%i, filtered %s, %s', (n, f, role, want) => expect(countLine(n, f, roleWords[role])).toBe(want))

  const src = (name: string, tracked: boolean): PostSource => ({ id: name, name, tracked, n: tracked ? 5 : 0 })
  test('chats of the role that aren’t tracked, one or several', () => {
    expect(untrackedLine([src('A', true)], roleWords.tests)).toBe('')
    expect(untrackedLine([src('A', true), src('B', false)], roleWords.tests)).toBe(
      'B is marked test reports but not tracked, so its posts aren’t shown. Track it from the chat’s ⋯ menu.',
    )
    expect(untrackedLine([src('B', false), src('C', false)], roleWords.other)).toBe(
      'B, C are marked other but not tracked, so their posts aren’t shown. Track them from the chat’s ⋯ menu.',
    )
  })
})

describe('what a report shows', () => {
  const columns = [{ key: 'model', label: 'Model', n: 3 }, { key: 'barcode', label: 'Barcode', n: 3 }]
  test('fields that are columns, in the report’s order, with its rest', () => {
    const r = report({ fields: { 'Barcode #': '4711', Tester: 'Ana', MODEL: 'WFC' }, rest: 'Fan noisy', messages: [msg(1, { text: 'Barcode #: 4711\nMODEL: WFC\nFan noisy' })] })
    const shown = shownFields(r, columns)
    expect(shown).toEqual([['Barcode #', '4711'], ['MODEL', 'WFC']])
    expect(reportText(r, shown.length > 0)).toBe('Fan noisy')
  })
  test('fields that are no columns: the messages’ own words instead of the rest', () => {
    const r = report({
      fields: { Tester: 'Ana' },
      rest: 'only rest',
      messages: [msg(1, { text: 'Tester: Ana\nonly rest' }), msg(2, { kind: 'image', media: { status: 'stored' }, caption: 'photo words' }), msg(3, { caption: 'a caption alone' })],
    })
    expect(shownFields(r, columns)).toEqual([])
    // A caption of a photo belongs under the photo; a caption without media is text.
    expect(reportText(r, false)).toBe('Tester: Ana\nonly rest\n\na caption alone')
  })
  test('a photo’s words stand under it, whether sent as its caption or, from an export, as its text', () => {
    const photo = (words: Record<string, unknown>) => msg(2, { kind: 'image', media: { status: 'stored' }, ...words }) as never
    for (const [label, m] of [
      ['caption', photo({ caption: 'Label of the unit' })],
      ['text', photo({ text: 'Label of the unit' })],
    ] as const) {
      const r = report({ messages: [msg(1, { text: 'Fan noisy' }), m] })
      expect(mediaWords(m), label).toBe('Label of the unit')
      expect(reportText(r, false), label).toBe('Fan noisy')
    }
    expect(mediaWords(photo({}))).toBe('')
  })
  test('table cells: a later label of the same key wins; the first words of any message', () => {
    const r = report({ fields: { Model: 'A', 'model:': 'B' }, messages: [msg(1, { kind: 'image', media: { status: 'stored' } }), msg(2, { caption: 'cap' }), msg(3, { text: 't' })] })
    expect(fieldsByKey(r).get('model')).toBe('B')
    expect(firstText(r)).toBe('cap')
    expect(firstText(report({}))).toBe('')
  })
  test.each([
    ['16 characters', 'abcdefghijklmnop', true],
    ['17 characters', 'abcdefghijklmnopq', false],
    ['16 Bengali letters with marks count by character', 'মডেলমডেলমডেলমডেল', true],
  ] as const)('a short cell: %s', (_, v, want) => expect(isShort(v)).toBe(want))
})
