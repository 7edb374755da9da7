// The start page's sentences, worked out from the home answer.
import type { CaseSummary, HomeAnswer, LinkInfo } from '../../api/types'
import { countOf, formatBytes, formatDate, formatNumber, joinWithAnd } from '../../lib/format'

export interface Headline {
  heading: string
  text: string
}

export function headline(h: Pick<HomeAnswer, 'totals' | 'range'> & { setup?: Pick<HomeAnswer['setup'], 'linked'> }): Headline {
  const t = h.totals
  if (t.messages <= 0) {
    // Once linked, the step below is done: the words no longer send the reader to it.
    return {
      heading: 'Your archive is ready to fill.',
      text: h.setup?.linked
        ? 'WhatsApp is linked, so new messages start arriving here as they are sent. Bring in an iPhone backup to add everything older, photos included.'
        : 'Link WhatsApp below and new messages start arriving here. Bring in an iPhone backup to add everything older, photos included.',
    }
  }
  const k = t.kinds
  const media = [
    [k?.photo ?? 0, 'photo'],
    [k?.video ?? 0, 'video'],
    [k?.voice ?? 0, 'voice message'],
    [k?.file ?? 0, 'file'],
  ] as const
  const parts = media.filter(([n]) => n > 0).map(([n, word]) => countOf(n, word))
  let text = `${countOf(t.messages, 'message')} from ${countOf(t.people, 'person', 'people')} in ${countOf(t.chats, 'chat')}`
  if (parts.length > 0) text += `, with ${joinWithAnd(parts)}`
  return { heading: `Everything since ${formatDate(h.range.from)}.`, text: text + '.' }
}

/** The words after the link's label: today's count while the link is well. */
export function todayWords(link: Pick<LinkInfo, 'tone'>, today: number): string {
  return today > 0 && link.tone === 'ok' ? ` · ${countOf(today, 'message')} today` : ''
}

export interface Fact {
  text: string
  to: string
}

export function facts(h: Pick<HomeAnswer, 'totals' | 'media'>): Fact[] {
  const m = h.media
  const deleted = h.totals.kinds?.deletedKept ?? 0
  const list: Fact[] = [
    { text: `${formatNumber(h.totals.people)} people`, to: '/people' },
    {
      text: `${formatNumber(m.saved)} photos, videos and files saved` + (m.bytes > 0 ? ` (${formatBytes(m.bytes)})` : ''),
      to: '/photos',
    },
  ]
  if (m.notYet > 0) list.push({ text: `${formatNumber(m.notYet)} not saved yet (an iPhone backup usually has them)`, to: '/settings#old-messages' })
  if (m.notKept > 0) list.push({ text: `${formatNumber(m.notKept)} not downloaded: their chats aren’t tracked`, to: '/chats' })
  if (m.unreadable > 0)
    list.push({ text: `${formatNumber(m.unreadable)} in a backup but couldn’t be read (tried again next time)`, to: '/settings#safety' })
  if (m.lost > 0) list.push({ text: `${formatNumber(m.lost)} no longer on the phone or WhatsApp`, to: '/settings#safety' })
  if (deleted > 0)
    list.push({ text: `${formatNumber(deleted)} deleted ${deleted === 1 ? 'message' : 'messages'} you can still read`, to: '/search?kinds=deleted' })
  return list
}

/** Whether the set-up steps still show: until linked, a backup is in and starting at login isn't off. */
export function showSetup(setup: HomeAnswer['setup']): boolean {
  return !(setup.linked && setup.backupImported && setup.autostart !== false)
}

export function caseCardShown(s: CaseSummary | undefined): s is CaseSummary {
  return !!s && (s.all > 0 || s.unread > 0)
}

/** The sentence of the card's checks link, or "" when nothing waits. */
export function checksSentence(s: Pick<CaseSummary, 'unread' | 'doubtful'>): string {
  const parts: string[] = []
  if (s.unread > 0) parts.push(`${countOf(s.unread, 'post looks', 'posts look')} like a complaint but couldn’t be read`)
  if (s.doubtful > 0) parts.push(`${countOf(s.doubtful, 'case has', 'cases have')} something it isn’t sure of`)
  if (parts.length === 0) return ''
  return `${parts.join('; ')}. They’re waiting under Checks.`
}
