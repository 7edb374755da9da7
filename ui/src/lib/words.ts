// The program's fixed words for kinds, media states, sources and roles.
import type { ApiMedia } from '../api/types'

export const tagline = 'Your WhatsApp, kept safe on this computer.'

export const kindNames: Record<string, string> = {
  text: 'Message',
  image: 'Photo',
  sticker: 'Sticker',
  video: 'Video',
  gif: 'GIF',
  ptt: 'Voice message',
  audio: 'Audio',
  document: 'File',
  location: 'Location',
  contact: 'Contact card',
  poll: 'Poll',
  revoked: 'Deleted message',
  media: 'Photo or file',
  album: 'Group of photos',
  unknown: 'Message',
  system: 'Note',
}

export function kindName(kind: string): string {
  return kindNames[kind] ?? 'Message'
}

export const mediaStatusTexts: Record<string, { short: string; long: string }> = {
  pending: { short: 'downloading', long: 'The archive is downloading this from WhatsApp.' },
  retry_requested: {
    short: 'asked for again',
    long: "WhatsApp's copy had expired, so the sender's phone was asked to upload it again.",
  },
  missing_export: {
    short: 'not saved yet',
    long: "The chat export didn't include this file. An iPhone backup usually has it.",
  },
  not_in_backup: {
    short: "wasn't on the phone",
    long: "This file wasn't on the phone when the backup was made (it may have been cleared to save space).",
  },
  expired: { short: 'expired', long: 'WhatsApp no longer has this file and no backup has it either.' },
  not_on_phone: { short: 'gone from the phone', long: "The sender's phone no longer has this file." },
  unrecoverable: { short: "couldn't download", long: "This file couldn't be downloaded after many tries." },
  unreadable: {
    short: "couldn't read",
    long: "An iPhone backup or chat export has this file, but it couldn't be read. It's tried again the next time you bring that backup or export in.",
  },
  not_imported: {
    short: 'not brought in',
    long: 'The iPhone backup was brought in without its photos and files. Bring it in again to save this one.',
  },
  not_kept: { short: 'chat not tracked', long: '' },
}

const otherStatus = { short: 'not saved', long: 'This file isn’t saved in the archive.' }

/** How long photos of chats not tracked are held: the archive's number of days, 0 for good. */
function notKeptText(holdDays: number | undefined): string {
  if (holdDays === 0) return 'This chat isn’t tracked; its photos and files are kept for good.'
  const held = holdDays === undefined ? 'only held for a while' : `only held for ${holdDays} days`
  return `This chat isn’t tracked, so its photos and files are ${held}. Track the chat (⋯ menu) to keep them; older ones are fetched again while WhatsApp or the phone still has them.`
}

export function mediaStatusShort(status: string): string {
  return (mediaStatusTexts[status] ?? otherStatus).short
}

/** The long text of a media state, with the reason the archive gave. */
export function mediaStatusText(media: Pick<ApiMedia, 'status' | 'error'> | undefined, holdDays?: number): string {
  const status = media?.status ?? ''
  let text = status === 'not_kept' ? notKeptText(holdDays) : (mediaStatusTexts[status] ?? otherStatus).long
  if (media?.error) text += ` The reason given: ${media.error}.`
  return text
}

export const sourceNames: Record<string, string> = {
  live: 'Saved live, as it arrived',
  history: "From your phone's history",
  backup: 'From your iPhone backup',
  export: 'From a chat export',
}

export const roleNames: Record<string, string> = {
  complaints: 'Complaints',
  tests: 'Test reports',
  other: 'Other',
  ignore: 'Other',
}
