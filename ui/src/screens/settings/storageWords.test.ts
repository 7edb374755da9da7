import { describe, expect, it } from 'vitest'
import type { StorageAnswer } from '../../api/types'
import { backupHead, backupRequest, driveLine, freeShare, holdChoiceLabel, holdLine, usageBar } from './storageWords'

const GB = 2 ** 30
const MB = 2 ** 20
const usage: StorageAnswer['usage'] = { at: 0, total: 2 * GB, photos: 1.5 * GB, messages: 0.4 * GB, previews: 0, link: MB, logs: 0, other: 0.1 * GB - MB }

describe('the drive line', () => {
  it.each([
    ['ok', 'ok', 50 * GB, 100 * GB, 'Pellistan uses 2.0 GB. 50.0 GB free on this drive (50%). Saving pauses by itself if the drive ever drops below 500.0 MB free, so nothing is lost.'],
    ['getting full', 'wait', 3 * GB, 100 * GB, 'Pellistan uses 2.0 GB. 3.0 GB free on this drive (3%). The drive is getting full. Free some space before it runs out.'],
    [
      'nearly full',
      'bad',
      400 * MB,
      100 * GB,
      'Pellistan uses 2.0 GB. 400.0 MB free on this drive (0%). The drive is nearly full. Below 500.0 MB free, saving pauses so nothing is lost (WhatsApp keeps new messages until there’s room).',
    ],
    ['no total reported', 'ok', 10 * GB, 0, 'Pellistan uses 2.0 GB. 10.0 GB free on this drive (0%). Saving pauses by itself if the drive ever drops below 500.0 MB free, so nothing is lost.'],
  ] as const)('%s', (_label, tone, free, total, want) => {
    expect(driveLine({ usage, disk: { used: 2 * GB, free, total, tone }, pauseBelow: 500 * MB })).toBe(want)
  })
  it('rounds the free share', () => {
    expect([freeShare(1, 3), freeShare(2, 3), freeShare(0, 0)]).toEqual([33, 67, 0])
  })
})

describe('the usage bar', () => {
  it('keeps the categories above 0 in their order, each as its share of the total', () => {
    expect(usageBar(usage).map((c) => [c.key, Math.round(c.share)])).toEqual([
      ['photos', 75],
      ['messages', 20],
      ['link', 0],
      ['other', 5],
    ])
  })
  it('an empty archive draws nothing and divides by at least 1', () => {
    const none = { at: 0, total: 0, photos: 0, messages: 0, previews: 0, link: 0, logs: 0, other: 0 }
    expect(usageBar(none)).toEqual([])
    expect(usageBar({ ...none, logs: 1 })[0]!.share).toBe(100)
  })
})

describe('the hold line', () => {
  const lead = 'They’re downloaded anyway (WhatsApp keeps files only a few weeks), so tracking a chat later loses nothing. '
  it.each([
    ['kept for good', 0, 0, 0, lead + 'They’re kept for good. Nothing else is ever removed.'],
    ['30 days, nothing held', 30, 0, 0, lead + 'Each is let go 30 days after it was sent, unless you track the chat by then. Nothing else is ever removed.'],
    ['one file held', 14, 1, 2048, lead + 'Each is let go 14 days after it was sent, unless you track the chat by then. Held now: 1 file, 2 KB. Nothing else is ever removed.'],
    ['many held', 90, 1200, 3 * GB, lead + 'Each is let go 90 days after it was sent, unless you track the chat by then. Held now: 1,200 files, 3.0 GB. Nothing else is ever removed.'],
  ])('%s', (_label, holdDays, files, bytes, want) => {
    expect(holdLine({ holdDays, held: { files, bytes } })).toBe(want)
  })
  it.each([
    [0, 'Keep them for good'],
    [30, 'Keep 30 days'],
  ])('choice %d', (days, want) => {
    expect(holdChoiceLabel(days)).toBe(want)
  })
})

describe('the backup head and request', () => {
  const now = new Date(2024, 5, 10, 12, 0).getTime()
  it.each([
    ['never', {}, 'Not backed up yet.'],
    ['just now, files unknown', { last: now - 1000 }, 'Last backed up just now.'],
    ['with one file', { last: now - 1000, files: 1 }, 'Last backed up just now, with 1 photo or file.'],
    ['with many', { last: now - 1000, files: 1500 }, 'Last backed up just now, with 1,500 photos and files.'],
  ])('%s', (_label, b, want) => {
    expect(backupHead(b, now)).toBe(want)
  })
  it('a first backup turns the daily backup on when the answer leaves the folder out', () => {
    expect(backupRequest({ auto: false }, '/media/you/USB/Backups')).toEqual({ action: 'backup', dir: '/media/you/USB/Backups', auto: true })
  })
  it.each([
    ['first backup turns the daily backup on', '', false, '/media/you/USB/Backups', true],
    ['later backups keep it off', '/media/you/USB/Backups', false, '/media/you/USB/Other', false],
    ['later backups keep it on', '/media/you/USB/Backups', true, '/media/you/USB/Backups', true],
  ])('%s', (_label, dir, auto, field, want) => {
    expect(backupRequest({ dir, auto }, field)).toEqual({ action: 'backup', dir: field, auto: want })
  })
})
