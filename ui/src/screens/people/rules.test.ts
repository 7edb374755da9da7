import { describe, expect, test } from 'vitest'
import type { PeopleRow } from '../../api/types'
import { findPeople, orderPeople, personLine } from './rules'

const person = (id: string, name: string, n: number, phone?: string): PeopleRow => ({ id, name, color: 1, phone, n, chats: 1, media: 0, first: 0, last: 0 })

const people = [
  person('a', 'Rahim Uddin', 5, '+880 1711-000001'),
  person('b', 'Karim Sheikh', 40, '+880 1811-222333'),
  person('c', 'Äsha 2', 12),
  person('d', 'zeba', 1, '+44 20 7946 0018'),
]

describe('finding a person', () => {
  const cases: [string, string, string[]][] = [
    ['nothing typed keeps everyone', '  ', ['a', 'b', 'c', 'd']],
    ['part of a name, any case', 'KARIM', ['b']],
    ['digits with a plus and blanks match the number', '+880 1711', ['a']],
    ['digits with dashes', '1711-0000', ['a']],
    ['digits shared by two numbers', '880', ['a', 'b']],
    ['letters never match a number', 'uddin', ['a']],
    ['letters that only a number could hold match nobody', 'x', []],
    ['a text with a digit matches by name or by its digits', 'äsha 2', ['b', 'c', 'd']],
  ]
  test.each(cases)('%s', (_, typed, want) => expect(findPeople(people, typed).map((p) => p.id)).toEqual(want))
})

describe('the orders', () => {
  const cases: [string, Parameters<typeof orderPeople>[1], string[]][] = [
    ['recent keeps the server order', 'recent', ['a', 'b', 'c', 'd']],
    ['most messages first', 'most', ['b', 'c', 'a', 'd']],
    ['A–Z in the locale order, accents with their letter, any case', 'az', ['c', 'b', 'a', 'd']],
  ]
  test.each(cases)('%s', (_, order, want) => expect(orderPeople(people, order).map((p) => p.id)).toEqual(want))
})

describe("a row's line", () => {
  const cases: [string, Pick<PeopleRow, 'n' | 'chats' | 'media'>, string][] = [
    ['singulars, no media', { n: 1, chats: 1, media: 0 }, '1 message in 1 chat'],
    ['plurals with one file', { n: 3, chats: 2, media: 1 }, '3 messages in 2 chats · 1 photo or file'],
    ['plurals with media', { n: 30, chats: 2, media: 4 }, '30 messages in 2 chats · 4 photos and files'],
  ]
  test.each(cases)('%s', (_, p, want) => expect(personLine(p)).toBe(want))
})
