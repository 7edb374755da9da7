import { describe, expect, test } from 'vitest'
import { nameLabel, personLede, shortName } from './rules'

const day = (d: number, h = 10) => new Date(2024, 2, d, h).getTime()

describe("the person's lede", () => {
  const cases: [string, Parameters<typeof personLede>[0], string][] = [
    ['nothing from them', { me: false, count: 0, first: 0, last: 0 }, 'Nothing from them is in the archive yet.'],
    ['nothing from the owner', { me: true, count: 0, first: 0, last: 0 }, 'Nothing from you is in the archive yet.'],
    ['one message with its date and chat', { me: false, count: 1, first: day(5), last: day(5), firstChat: 'Service team' }, 'Wrote 1 message, on 5 March 2024, in Service team.'],
    ['several on one day read "on"', { me: false, count: 4, first: day(5, 9), last: day(5, 23), firstChat: 'Service team' }, 'Wrote 4 messages on 5 March 2024, most of them in Service team.'],
    ['a span reads "between"', { me: true, count: 12, first: day(5), last: day(7) }, 'You wrote 12 messages between 5 March 2024 and 7 March 2024.'],
  ]
  test.each(cases)('%s', (_, p, want) => expect(personLede(p)).toBe(want))
})

describe('names', () => {
  const shorts: [string, string][] = [
    ['Rahim Uddin', 'Rahim'],
    ['+880 1711-000001', '+880 1711-000001'],
    ['রহিম', 'রহিম'],
  ]
  test.each(shorts)('the short name of %s', (name, want) => expect(shortName(name)).toBe(want))

  const labels: [string, string][] = [
    ['contact', 'Saved in your phone as'],
    ['own', 'Calls themselves'],
    ['export', 'Shown in chat exports as'],
    ['push', 'Also'],
  ]
  test.each(labels)('the label of %s', (how, want) => expect(nameLabel(how)).toBe(want))
})
