import { describe, expect, test } from 'vitest'
import {
  countOf,
  dateRange,
  downloadName,
  formatBytes,
  formatDayLong,
  formatDuration,
  formatNumber,
  formatShortDate,
  highlightParts,
  initialsOf,
  isoDay,
  joinWithAnd,
  mediaKind,
  messageTime,
  relativeTime,
  snippetAround,
} from './format'
import { mediaStatusText } from './words'

// Dhaka is UTC+6 all year: local midnight of 5 March 2024 is 4 March 18:00 UTC.
const dhakaMidnight = Date.UTC(2024, 2, 4, 18, 0, 0)
const at = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime()

describe('counts and names', () => {
  test.each([
    ['one match', 1, 'match', 'matches', '1 match'],
    ['many messages', 12345, 'message', undefined, '12,345 messages'],
    ['zero', 0, 'file', undefined, '0 files'],
    ['irregular plural', 2, 'person', 'people', '2 people'],
  ])('countOf: %s', (_label, n, word, plural, want) => {
    expect(countOf(n, word, plural)).toBe(want)
  })

  test.each([
    ['bare number', '+880 1711-223344', '44'],
    ['bracketed place dropped', 'Ruviz Duziz (Dhaka)', 'RD'],
    ['one word', 'karim', 'K'],
    ['three words', 'Abdul Karim Khan', 'AK'],
    ['Bengali', 'রহিম উদ্দিন', 'রউ'],
    ['empty', '', '?'],
    ['only brackets', '(office)', '?'],
  ])('initialsOf: %s', (_label, name, want) => {
    expect(initialsOf(name)).toBe(want)
  })

  test('formatNumber groups by commas', () => {
    expect(formatNumber(1234567)).toBe('1,234,567')
  })

  test.each([
    [[], ''],
    [['photos'], 'photos'],
    [['photos', 'videos'], 'photos and videos'],
    [['photos', 'videos', 'files'], 'photos, videos and files'],
  ])('joinWithAnd %j', (words, want) => {
    expect(joinWithAnd(words)).toBe(want)
  })
})

describe('days and times in local time', () => {
  test('isoDay of Dhaka midnight is that day, a second earlier the day before', () => {
    expect(isoDay(dhakaMidnight)).toBe('2024-03-05')
    expect(isoDay(dhakaMidnight - 1000)).toBe('2024-03-04')
    expect(formatDayLong(dhakaMidnight)).toBe('Tuesday 5 March 2024')
  })

  const now = at(2024, 3, 14, 16, 0) // a Thursday afternoon
  test.each([
    ['nothing', 0, ''],
    ['30 s ago', now - 30_000, 'just now'],
    ['5 min ago', now - 5 * 60_000, '5 min ago'],
    ['89.6 s rounds to 1 min', now - 89_600, '1 min ago'],
    ['90 minutes ago today', now - 90 * 60_000, '14:30'],
    ['yesterday late', at(2024, 3, 13, 23, 59), 'yesterday'],
    ['within 6 days', at(2024, 3, 9, 10, 0), 'Saturday'],
    ['a week ago', at(2024, 3, 7, 10, 0), '7 Mar'],
    ['another year', at(2023, 12, 31, 10, 0), '31 Dec 2023'],
  ])('relativeTime: %s', (_label, t, want) => {
    expect(relativeTime(t, now)).toBe(want)
  })

  test.each([
    ['no start', 0, 0, ''],
    ['one day', at(2024, 3, 5, 9), at(2024, 3, 5, 20), '5 March 2024'],
    ['two days', at(2024, 3, 5), at(2024, 3, 9), '5 Mar – 9 Mar'],
    ['across years', at(2023, 11, 5), at(2024, 3, 9), '5 Nov 2023 – 9 Mar'],
  ])('dateRange: %s', (_label, from, to, want) => {
    expect(dateRange(from, to, at(2024, 6, 1))).toBe(want)
  })

  test('formatShortDate shows the year only outside the current one', () => {
    expect(formatShortDate(at(2024, 3, 5), at(2024, 12, 1))).toBe('5 Mar')
    expect(formatShortDate(at(2023, 3, 5), at(2024, 1, 1))).toBe('5 Mar 2023')
  })

  test.each([
    ['exact', undefined, '14:07'],
    ['to the minute', 'min' as const, 'around 14:07'],
    ['unknown', 'none' as const, 'time unknown'],
  ])('messageTime: %s', (_label, approx, want) => {
    expect(messageTime({ ts: at(2024, 3, 5, 14, 7), approx })).toBe(want)
  })
})

describe('sizes and lengths', () => {
  test.each([
    [0, '0 bytes'],
    [1023, '1023 bytes'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [2 ** 20, '1.0 MB'],
    [5.25 * 2 ** 30, '5.3 GB'],
  ])('formatBytes(%d)', (n, want) => {
    expect(formatBytes(n)).toBe(want)
  })

  test.each([
    [0, ''],
    [7, '0:07'],
    [187, '3:07'],
    [59.6, '1:00'],
  ])('formatDuration(%d)', (s, want) => {
    expect(formatDuration(s)).toBe(want)
  })
})

describe('search terms in text', () => {
  test.each([
    ['no terms', 'Hello world', [], [['Hello world', false]]],
    ['case-insensitive', 'Hello World', ['world'], [['Hello ', false], ['World', true]]],
    ['longest first', 'screen screenshot', ['screen', 'screenshot'], [['screen', true], [' ', false], ['screenshot', true]]],
    ['special characters literal', 'cost (a+b)?', ['(a+b)?'], [['cost ', false], ['(a+b)?', true]]],
    ['blank terms dropped', 'abc', ['  ', ''], [['abc', false]]],
    ['a hyphen or slash in a term', 'SR no: 12-34/5', ['12-34/5'], [['SR no: ', false], ['12-34/5', true]]],
    ['Unicode case', 'ÉCOLE école', ['école'], [['ÉCOLE', true], [' ', false], ['école', true]]],
    ['Bengali', 'আমার ফোন নষ্ট', ['ফোন'], [['আমার ', false], ['ফোন', true], [' নষ্ট', false]]],
  ])('highlightParts: %s', (_label, text, terms, want) => {
    expect(highlightParts(text, terms).map((p) => [p.text, p.hit])).toEqual(want)
  })

  const long = 'a'.repeat(300) + 'needle' + 'b'.repeat(300)
  test.each([
    ['short stays whole', 'short text', ['x'], 'short text'],
    ['no term found', long, ['zzz'], long.slice(0, 260) + '…'],
    ['80 before the term', long, ['NEEDLE'], '…' + long.slice(220, 480) + '…'],
    ['term near the start', 'x'.repeat(10) + 'needle' + 'y'.repeat(400), ['needle'], ('x'.repeat(10) + 'needle' + 'y'.repeat(400)).slice(0, 260) + '…'],
  ])('snippetAround: %s', (_label, text, terms, want) => {
    expect(snippetAround(text, terms)).toBe(want)
  })
})

describe('media', () => {
  test.each([
    ['image', { kind: 'image' }, 'photo'],
    ['sticker', { kind: 'sticker' }, 'photo'],
    ['document that is a picture', { kind: 'document', media: { status: 'stored', mime: 'image/png' } }, 'photo'],
    ['gif', { kind: 'gif' }, 'video'],
    ['voice note', { kind: 'ptt' }, 'voice'],
    ['audio type', { kind: 'document', media: { status: 'stored', mime: 'audio/ogg' } }, 'voice'],
    ['pdf', { kind: 'document', media: { status: 'stored', mime: 'application/pdf' } }, 'file'],
  ])('mediaKind: %s', (_label, m, want) => {
    expect(mediaKind(m)).toBe(want)
  })

  const who = { id: 'p1', name: 'Rahim', color: 3 }
  test.each([
    ['own name', { kind: 'document', media: { status: 'stored', name: 'report.pdf' } }, 'report.pdf'],
    ['photo', { kind: 'image', media: { status: 'stored' } }, '2024-03-05 14.07 Rahim - photo'],
    ['voice', { kind: 'ptt', media: { status: 'stored' } }, '2024-03-05 14.07 Rahim - voice'],
    ['other', { kind: 'location', media: { status: 'stored' } }, '2024-03-05 14.07 Rahim - file'],
  ])('downloadName: %s', (_label, m, want) => {
    expect(downloadName({ ...m, ts: at(2024, 3, 5, 14, 7), who })).toBe(want)
  })

  test.each([
    ['known status', { status: 'missing_export' }, undefined, "The chat export didn't include this file. An iPhone backup usually has it."],
    ['with a reason', { status: 'expired', error: 'gone' }, undefined, 'WhatsApp no longer has this file and no backup has it either. The reason given: gone.'],
    ['unknown status', { status: 'weird' }, undefined, 'This file isn’t saved in the archive.'],
    ['not tracked, the archive holds 30 days', { status: 'not_kept' }, 30, 'only held for 30 days'],
    ['not tracked, kept for good', { status: 'not_kept' }, 0, 'kept for good'],
  ])('mediaStatusText: %s', (_label, media, hold, want) => {
    expect(mediaStatusText(media, hold)).toContain(want)
  })
})
